#pragma once

// Locking the library's own short-held mutexes (a queue's, the thread
// pool's): each is held for a few dozen instructions at a time, while a
// thread that finds it taken and sleeps in the futex costs itself a system
// call, and the thread that unlocks it another, each far longer than the
// wait would have been. So a locker that finds it taken retries for up to
// 5 microseconds and only then sleeps as std::mutex::lock does. Where the
// process may run on one processor only (as Parker::SpinFor), the holder
// cannot run while the locker retries: it does not retry.
//
// Threading and memory ordering: as std::mutex::lock. Failures: as
// std::mutex::lock (std::system_error, which glibc never raises for a mutex
// the caller does not hold). Nothing allocates.

#include <mutex>

#include "fanout/tasks/export.hpp"

namespace fanout::tasks::detail {

// Locks `mutex` and returns it, for a lock to adopt (std::adopt_lock).
FANOUT_TASKS_EXPORT std::mutex& SpinThenLock(std::mutex& mutex);

// Locks both `first` and `second` (distinct), without deadlock against
// another thread locking them in the other order, as std::lock does.
FANOUT_TASKS_EXPORT void SpinThenLockBoth(std::mutex& first, std::mutex& second);

}  // namespace fanout::tasks::detail
