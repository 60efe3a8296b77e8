/* A worker's own run queue (src/run_queue.hpp, LocalRunQueue): the owner's
 * TryPush (room check against the head, slot write, tail publish) and Pop
 * (claim by compare-and-swap on the head, after reading the slot), and a
 * thief's StealHalf (read head and tail, give up on a torn read, read half
 * of the slots, then claim them all with one compare-and-swap).
 *
 * Abstracted away: coroutines are small numbers; PushUpTo is TryPush done
 * several times with one publish, which the owner's interleaving covers;
 * what does not fit is taken by the caller at once (it goes to the shared
 * queue); atomics are sequentially consistent, which covers the
 * acquire/release and seq_cst orders the code uses on x86-64's total store
 * order.
 *
 * Checked: the owner writes only a slot that is free (claimed by a
 * consumer), a consumer takes only what was published, and in the end every
 * coroutine was taken exactly once (by the owner's pop, a steal, or as an
 * overflow). Last run: 2 thieves, 4 coroutines, a ring of 2; 2975521 states
 * stored, no error (the broken variant: an error after 283334).
 *
 * -DBROKEN drops the owner's room check (a push then overwrites a slot that
 * no consumer has claimed); spin must find the error.
 */

#define CAP 2
#define ITEMS 4
#define THIEVES 2

byte head = 0;
byte tail = 0;
byte slots[CAP];
bool occupied[CAP];  /* ghost: published and not yet claimed */
byte seen[ITEMS];    /* ghost: how often each coroutine was taken */
bool done = false;
byte thieves_out = 0;

inline take(value) {
  seen[value]++;
  assert(seen[value] == 1)
}

proctype Owner() {
  byte next = 0;
  byte h, t, value, i;
  do
  :: next < ITEMS ->  /* TryPush */
     t = tail;
     h = head;
#ifndef BROKEN
     if
     :: t - h >= CAP -> take(next); next++; goto pushed  /* full: the caller keeps it */
     :: else -> skip
     fi;
#endif
     assert(!occupied[t % CAP]);
     slots[t % CAP] = next;
     occupied[t % CAP] = true;
     tail = t + 1;
     next++;
pushed:
     skip
  :: true ->  /* Pop */
     t = tail;
     h = head;
     do
     :: h == t -> break
     :: else ->
        value = slots[h % CAP];
        atomic {
          if
          :: head == h ->
             head = h + 1;
             assert(occupied[h % CAP]);
             occupied[h % CAP] = false;
             take(value);
             h = 255  /* claimed */
          :: else -> h = head
          fi
        }
        if
        :: h == 255 -> break
        :: else -> skip
        fi
     od
  :: next == ITEMS && head == tail -> break
  od;
  done = true;
  (thieves_out == THIEVES);
  for (i : 0 .. ITEMS - 1) { assert(seen[i] == 1) }
}

proctype Thief() {
  byte h, t, count, i;
  byte taken[CAP];
  do
  :: done -> break
  :: else ->
     h = head;
     t = tail;
     if
     :: t - h > CAP -> skip  /* torn: look again */
     :: t - h <= CAP ->
        count = (t - h) - (t - h) / 2;
        if
        :: count == 0 -> skip
        :: else ->
           for (i : 0 .. count - 1) { taken[i] = slots[(h + i) % CAP] }
           atomic {
             if
             :: head == h ->
                head = h + count;
                for (i : 0 .. count - 1) {
                  assert(occupied[(h + i) % CAP]);
                  occupied[(h + i) % CAP] = false;
                  take(taken[i])
                }
             :: else -> skip
             fi
           }
        fi
     fi
  od;
  thieves_out++
}

init {
  atomic {
    byte i;
    run Owner();
    for (i : 1 .. THIEVES) { run Thief() }
  }
}
