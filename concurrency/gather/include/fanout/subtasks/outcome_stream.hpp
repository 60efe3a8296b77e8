#pragma once

// This header moved to fanout/gather/outcome_stream.hpp in 0.3; the old path forwards to
// it for one release.

#include "fanout/gather/outcome_stream.hpp"
