/* The fair two-way wait on two coroutine queues
 * (include/fanout/coro/detail/two_way_wait.hpp with the queue's
 * TryPutConcurrent and ServeTakers in bounded_queue.hpp): a taker that finds
 * both queues empty lists itself on both, with one shared `claimed` flag,
 * raises each queue's has-takers flag, looks at the items once more and
 * suspends; a put that takes no lock publishes its item and then, if the
 * queue has takers, serves one under the lock; a deadline or stop request
 * claims the flag too and resumes the taker with nothing.
 *
 * Abstracted away: the two queues' locks are one flag, which the taker
 * holds throughout its set-up (it holds both) and a serving put waits for
 * (it holds one); a put that takes no lock publishes without it; items are
 * counts; the fair coin is a
 * non-deterministic choice; the taker's unlisting after it resumes is left
 * out (it only removes links). Atomics are sequentially consistent, as the
 * code's are where it matters (the publish and the has-takers flag).
 *
 * Checked: the taker is resumed exactly once, with exactly one item or (the
 * timer having claimed it) none; no item is lost or taken twice; and no
 * wake-up is lost: once nothing can move, the taker has been resumed. Last
 * run: one taker, one put on each queue, and a timer that may or may not
 * fire; 1666 states
 * stored, no error (the broken variant: an error after 192)
 *
 * -DBROKEN drops the taker's last look at the items after it has listed
 * itself; spin must find the lost wake-up.
 */

byte items[2];        /* published, not yet taken */
bool listed[2];       /* the taker is on queue q's list */
bool has_takers[2];
bool claimed = false;
byte delivered = 0;   /* items handed to the taker */
byte resumed = 0;
bool suspended = false;
bool took_at_once = false;
bool locked = false;  /* the taker holds both queues' locks */

/* Under queue q's lock: hand the oldest item to the taker if it can still be claimed. */
inline serve(q) {
  atomic {
    !locked ->
    if
    :: items[q] > 0 && listed[q] ->
       listed[q] = false;
       has_takers[q] = false;
       if
       :: !claimed -> claimed = true; items[q]--; delivered++; resumed++
       :: else -> skip
       fi
    :: else -> skip
    fi
  }
}

proctype Putter(byte q) {
  items[q]++;  /* publish, sequentially consistent */
  if
  :: has_takers[q] -> serve(q)
  :: else -> skip
  fi
}

proctype Taker() {
  /* Both locks held: take what is there, or list on both and look again.
   * Puts that take no lock may publish between any two steps. */
  atomic { !locked -> locked = true }
  if
  :: items[0] > 0 -> items[0]--; took_at_once = true
  :: items[1] > 0 -> items[1]--; took_at_once = true
  :: else ->
     listed[0] = true;
     has_takers[0] = true;
     listed[1] = true;
     has_takers[1] = true;
#ifndef BROKEN
     if
     :: items[0] > 0 || items[1] > 0 ->
        /* An item came as this started to wait: unlist and take it. */
        listed[0] = false;
        listed[1] = false;
        has_takers[0] = false;
        has_takers[1] = false;
        if
        :: items[0] > 0 -> items[0]--
        :: items[1] > 0 -> items[1]--
        fi;
        took_at_once = true
     :: else -> suspended = true
     fi
#else
     suspended = true
#endif
  fi;
  locked = false
}

/* A deadline or a stop request, which may come at any time, or never. */
proctype Timer() {
  if
  :: atomic { suspended && !claimed -> claimed = true; resumed++ }
  :: true -> skip
  fi
}

active proctype Watch() {
  timeout ->
  assert(took_at_once || resumed == 1);
  assert(resumed <= 1);
  assert(delivered <= 1);
  /* Every item is taken once or still queued. */
  assert(items[0] + items[1] + delivered + (took_at_once -> 1 : 0) == 2)
}

init {
  atomic {
    run Taker();
    run Putter(0);
    run Putter(1);
    run Timer()
  }
}
