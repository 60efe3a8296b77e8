#pragma once

#include "fanout/gather/co_divide_and_conquer.hpp"

// The search back-ends: each waits three seconds, then answers with the query
// itself, unchanged and without failure. They are coroutines that wait on a
// timer, keep no state, and may be called from many coroutines at once.
extern fanout::CoEvaluator google;
extern fanout::CoEvaluator yahoo;
extern fanout::CoEvaluator bing;
