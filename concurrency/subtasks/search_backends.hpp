#pragma once

#include "fanout/subtasks/divide_and_conquer.hpp"

// The search back-ends: each waits three seconds, then answers with the query
// itself, unchanged and without failure. They keep no state, so any number
// of threads may call them at once.
extern fanout::Evaluator google;
extern fanout::Evaluator yahoo;
extern fanout::Evaluator bing;
