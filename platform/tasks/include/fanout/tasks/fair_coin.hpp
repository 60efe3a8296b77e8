#pragma once

#include "fanout/tasks/export.hpp"

namespace fanout::tasks {

// A fair coin: true or false, each with probability one half, independent of
// earlier tosses. Each thread has its own generator, seeded apart from every
// other thread's, so tossing takes no lock.
FANOUT_TASKS_EXPORT bool FairCoin() noexcept;

}  // namespace fanout::tasks
