#pragma once

// This header moved to fanout/gather/co_divide_and_conquer.hpp in 0.3; the old path forwards to
// it for one release.

#include "fanout/gather/co_divide_and_conquer.hpp"
