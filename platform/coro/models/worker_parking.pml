/* How the runtime's workers park and are woken (src/scheduler.cpp):
 * queueing work then WakeIfNeeded, WakeParked with its count of searching
 * workers, FoundWork, and a worker's way to park (stop searching, raise its
 * parked flag, count itself parked, look at every queue once more, wait),
 * with the Parker's token semantics (an unpark before the park is kept).
 *
 * Abstracted away: the run queues are one counter of runnable coroutines
 * (which queue holds them does not change who is woken); running a
 * coroutine is taking one; timers (and the timer duty) and stealing are
 * left out; atomics are sequentially consistent, as the code's are.
 *
 * Checked: no wake-up is lost: whenever every process is blocked (all
 * workers parked, the scheduler done), nothing is left to run; and the
 * count of searching workers never goes below zero. Last run: 2 workers, 3
 * coroutines made runnable one by one from outside; 487794 states
 * stored, no error (the broken variant: an error after 1394)
 *
 * -DBROKEN drops the last look at the queues before a worker waits; spin
 * must find the lost wake-up.
 */

#define WORKERS 2
#define WORK 3

byte queued = 0;     /* runnable coroutines */
byte ran = 0;
byte parked_count = 0;
byte searching = 0;
bool parked[WORKERS];
bool token[WORKERS];  /* each worker's Parker */
bool done_scheduling = false;

inline wake_parked() {
  do
  :: parked_count == 0 -> break
  :: else ->
     atomic {
       if
       :: searching == 0 -> searching = 1; found = 2
       :: else -> found = 0
       fi
     }
     if
     :: found == 0 -> break
     :: else ->
        found = 0;
        i = 0;
        do
        :: i == WORKERS -> break
        :: else ->
           atomic {
             if
             :: parked[i] -> parked[i] = false; found = 1
             :: else -> skip
             fi
           }
           if
           :: found == 1 -> token[i] = true; break
           :: else -> i++
           fi
        od;
        if
        :: found == 1 -> break
        :: else ->
           atomic { assert(searching > 0); searching-- }
           if
           :: queued == 0 -> break
           :: else -> skip  /* work came while this counted as searching: look again */
           fi
        fi
     fi
  od
}

inline wake_if_needed() {
  if
  :: searching != 0 -> skip
  :: else -> wake_parked()
  fi
}

proctype Scheduler() {
  byte i, found;
  byte n = 0;
  do
  :: n == WORK -> break
  :: else ->
     queued++;
     n++;
     wake_if_needed()
  od;
  done_scheduling = true
}

proctype Worker(byte me) {
  bool is_searching = false;
  bool got;
  byte i, found, before;
end:
  do
  :: atomic {
       if
       :: queued > 0 -> queued--; got = true
       :: else -> got = false
       fi
     }
     if
     :: got ->
        if
        :: is_searching ->
           is_searching = false;
           atomic { assert(searching > 0); before = searching; searching-- }
           if
           :: before == 1 && queued > 0 -> wake_parked()
           :: else -> skip
           fi
        :: else -> skip
        fi;
        ran++
     :: else ->
        if
        :: is_searching -> is_searching = false; atomic { assert(searching > 0); searching-- }
        :: else -> skip
        fi;
        parked[me] = true;
        parked_count++;
#ifdef BROKEN
end_waiting_blindly:
        token[me] -> token[me] = false;  /* waits without a last look */
#else
        if
        :: queued > 0 -> skip  /* work came meanwhile: do not wait */
        :: else ->
end_waiting:
           token[me] -> token[me] = false
        fi;
#endif
        atomic {
          is_searching = !parked[me];  /* whoever lowered the flag counted this worker as searching */
          parked[me] = false
        }
        parked_count--
     fi
  od
}

/* Once nothing can move, nothing may be left to run. */
active proctype Watch() {
  timeout -> assert(queued == 0 && done_scheduling)
}

init {
  atomic {
    byte w;
    for (w : 0 .. WORKERS - 1) { run Worker(w) }
    run Scheduler()
  }
}
