/* How the runtime's workers park and are woken (src/scheduler.cpp):
 * queueing work then WakeIfNeeded, WakeParked with its count of searching
 * workers, FoundWork and the watch it hands to a parked worker
 * (WatchQueuedWork), and a worker's way to park (stop searching, raise its
 * parked flag, count itself parked, look at every queue once more, wait),
 * with the Parker's token semantics (an unpark before the park is kept).
 *
 * Abstracted away: the run queues are one counter of runnable coroutines
 * (which queue holds them does not change who is woken); running a
 * coroutine is taking one; timers (and the timer duty) and stealing are
 * left out; a watcher's wait for its while is a wait that may also end by
 * itself at any moment; atomics are sequentially consistent, as the code's
 * are.
 *
 * Checked: no wake-up is lost: whenever every process is blocked (all
 * workers parked, the scheduler done), nothing is left to run; the count
 * of searching workers never goes below zero; at most one worker watches.
 * Last run: 2 workers, 3 coroutines made runnable one by one from outside;
 * 3040996 states stored, no error (the broken variant: an error after
 * 1802).
 *
 * -DBROKEN drops the last look at the queues before a worker waits; spin
 * must find the lost wake-up.
 */

#define WORKERS 2
#define WORK 3

byte queued = 0;     /* runnable coroutines */
byte ran = 0;
#define RUNNING 0
#define PARKED 1
#define WOKEN_TO_SEARCH 2
#define WOKEN_TO_WATCH 3

byte parked_count = 0;
byte searching = 0;
byte state[WORKERS];  /* ParkState */
bool token[WORKERS];  /* each worker's Parker */
bool watcher = false;
byte watchers = 0;    /* workers woken to watch and not back yet */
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
        /* Parked workers first, then one woken to watch. */
        i = 0;
        do
        :: i == WORKERS -> break
        :: else ->
           atomic {
             if
             :: state[i] == PARKED -> state[i] = WOKEN_TO_SEARCH; found = 1
             :: else -> skip
             fi
           }
           if
           :: found == 1 -> token[i] = true; break
           :: else -> i++
           fi
        od;
        if
        :: found == 0 ->
           i = 0;
           do
           :: i == WORKERS -> break
           :: else ->
              atomic {
                if
                :: state[i] == WOKEN_TO_WATCH -> state[i] = WOKEN_TO_SEARCH; found = 1; watchers--
                :: else -> skip
                fi
              }
              if
              :: found == 1 -> watcher = false; token[i] = true; break
              :: else -> i++
              fi
           od
        :: else -> skip
        fi;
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

inline watch_queued() {
  if
  :: parked_count == 0 || queued == 0 -> skip
  :: else ->
     atomic {
       if
       :: watcher -> found = 0
       :: else -> watcher = true; found = 2
       fi
     }
     if
     :: found == 2 ->
        found = 0;
        i = 0;
        do
        :: i == WORKERS -> break
        :: else ->
           atomic {
             if
             :: state[i] == PARKED -> state[i] = WOKEN_TO_WATCH; found = 1; watchers++; assert(watchers <= 1)
             :: else -> skip
             fi
           }
           if
           :: found == 1 -> token[i] = true; break
           :: else -> i++
           fi
        od;
        if
        :: found == 0 -> watcher = false  /* every parked worker is on its way back, and will look */
        :: else -> skip
        fi
     :: else -> skip
     fi
  fi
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
  bool watched = false;  /* back from watching: passes the watch on */
  bool got;
  bool was_watcher;
  byte i, found, before, woken;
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
           :: before == 1 -> watch_queued()
           :: else -> skip
           fi
        :: else -> skip
        fi;
        if
        :: watched -> watched = false; watch_queued()
        :: else -> skip
        fi;
        ran++
     :: else ->
        watched = false;
        if
        :: is_searching -> is_searching = false; atomic { assert(searching > 0); searching-- }
        :: else -> skip
        fi;
        state[me] = PARKED;
        parked_count++;
#ifdef BROKEN
end_waiting_blindly:
        token[me] -> token[me] = false;  /* waits without a last look */
#else
        if
        :: queued > 0 -> skip  /* work came meanwhile: do not wait */
        :: else ->
end_waiting:
           token[me] -> token[me] = false;
           atomic {
             if
             :: state[me] == WOKEN_TO_WATCH -> state[me] = PARKED; watched = true; found = 1
             :: else -> found = 0
             fi
           }
           if
           :: found == 1 ->
              /* waits for its while, still parked; may be woken to search */
              if
              :: token[me] -> token[me] = false
              :: true -> skip
              fi
           :: else -> skip
           fi
        fi;
#endif
        atomic {
          woken = state[me];
          state[me] = RUNNING;
          is_searching = (woken == WOKEN_TO_SEARCH);  /* whoever woke it to search counted it */
          if
          :: woken == WOKEN_TO_WATCH || watched -> watchers--
          :: else -> skip
          fi
        }
        was_watcher = watched || woken == WOKEN_TO_WATCH;
        parked_count--;
        if
        :: was_watcher -> watcher = false
        :: else -> skip
        fi;
        watched = was_watcher && !is_searching
     fi
  od
}

/* Once nothing can move, nothing may be left to run. */
active proctype Watch() {
  timeout -> assert(queued == 0 && done_scheduling && !watcher && watchers == 0)
}

init {
  atomic {
    byte w;
    for (w : 0 .. WORKERS - 1) { run Worker(w) }
    run Scheduler()
  }
}
