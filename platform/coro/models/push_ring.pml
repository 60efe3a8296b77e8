/* The lock-free ring under the coroutine BoundedQueue
 * (include/fanout/coro/detail/push_ring.hpp): TryPush's claim by
 * compare-and-swap, its room check (HasRoom, with the re-read of the count
 * of pushes once the ring has wrapped), the publish of each slot's turn, and
 * the one popping thread's FrontReady and Pop.
 *
 * Abstracted away: items are small numbers; one push puts one item (a run
 * claims several slots in the same way); the queue's lock, which only
 * serialises the popper, is the popper being one process; atomics are
 * sequentially consistent, which covers the acquire/release and seq_cst
 * orders the code uses on x86-64's total store order.
 *
 * Checked: a push writes only a slot that is free (its last item popped),
 * the popper reads only published items, no item is lost or taken twice,
 * and every push that failed saw a full ring. Last run: 2 pushers of 3
 * items each into a ring of 2; 459128 states
 * stored, no error (the broken variant: an error after 669)
 *
 * -DBROKEN removes the room check once the ring has wrapped (a push then
 * takes the slot of an item not yet popped); spin must find the error.
 */

#define CAP 2
#define PUSHERS 2
#define EACH 3
#define TOTAL (PUSHERS * EACH)

byte push_at = 0;
byte pop_at = 0;
byte turn[CAP];      /* 2 * number + 1 once published */
byte item[CAP];
bool occupied[CAP];  /* ghost: holds an item not yet popped */
byte seen[TOTAL];    /* ghost: how often each item was popped */
byte popped_total = 0;

inline has_room(at, ok) {
  ok = 2;  /* undecided */
  do
  :: ok != 2 -> break
  :: else ->
     if
     :: at + 1 <= CAP -> ok = 1  /* the first round: every slot is fresh */
     :: else ->
#ifdef BROKEN
        ok = 1
#else
        popped = pop_at;
        if
        :: at + 1 <= popped + CAP -> ok = 1
        :: else ->
           now = push_at;
           if
           :: now == at ->
              ok = 0;
              assert(at - popped >= CAP)  /* the ring was full when the pops were read */
           :: else -> at = now
           fi
        fi
#endif
     fi
  od
}

proctype Pusher(byte id) {
  byte n = 0;
  byte at, popped, now, ok, slot;
  do
  :: n == EACH -> break
  :: else ->
     at = push_at;
     do
     :: has_room(at, ok);
        if
        :: ok == 0 -> break  /* full: the item stays with the caller, who tries again */
        :: else ->
           atomic {
             if
             :: push_at == at -> push_at = at + 1; ok = 3
             :: else -> at = push_at
             fi
           }
           if
           :: ok == 3 -> break
           :: else -> skip
           fi
        fi
     od;
     if
     :: ok == 3 ->
        slot = at % CAP;
        assert(!occupied[slot]);  /* never the slot of an item not yet popped */
        occupied[slot] = true;
        item[slot] = id * EACH + n;
        turn[slot] = 2 * at + 1;  /* publish */
        n++
     :: else -> skip
     fi
  od
}

proctype Popper() {
  byte slot, value;
  do
  :: popped_total == TOTAL -> break
  :: else ->
     slot = pop_at % CAP;
     if
     :: turn[slot] == 2 * pop_at + 1 ->  /* FrontReady */
        assert(occupied[slot]);
        value = item[slot];
        seen[value]++;
        assert(seen[value] == 1);
        occupied[slot] = false;
        popped_total++;
        pop_at = pop_at + 1
     :: else -> skip
     fi
  od
}

init {
  atomic {
    byte i;
    for (i : 0 .. PUSHERS - 1) { run Pusher(i) }
    run Popper()
  }
}
