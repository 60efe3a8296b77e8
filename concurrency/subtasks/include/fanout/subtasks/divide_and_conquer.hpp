#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fanout/tasks/task_starter.hpp"
#include "fanout/value/value.hpp"

namespace fanout {

// Either none (the default) or a failure that carries a message. Cheap to
// copy; copies share the message.
class Failure {
 public:
  Failure() noexcept = default;
  explicit Failure(std::string message);

  explicit operator bool() const noexcept { return message_ != nullptr; }
  // The message; empty for none.
  const std::string& message() const noexcept;

 private:
  std::shared_ptr<const std::string> message_;
};

// What an evaluator returns: a result, and a failure that is none on success.
// When the failure is present the result is not used.
struct Outcome {
  Value result;
  Failure failure;
};

// A piece of work run on one input. It may be called from several threads at
// once (an evaluator listed twice runs twice at the same time), and should
// report failures in its Outcome rather than throw.
using Evaluator = std::function<Outcome(const Value& data)>;

// What DivideAndConquer gathered: results and failures in the order taken.
struct Gathered {
  List out;
  std::vector<Failure> errs;
};

// Runs every evaluator on `data` at the same time and gathers one outcome
// from each.
//
// Each evaluator runs on a task of its own, started in list order and given
// its own copy of the evaluator; all of them can run at once, so the call
// lasts about as long as the slowest evaluator. A worker puts a success (an
// absent result included) on a results queue and a failure on a failures
// queue, both with room for all N outcomes, so no worker waits to deliver.
// The calling thread waits on both queues at once, without polling, and takes
// one item per pass; when both queues hold one, a fair coin chooses. The call
// returns after exactly N outcomes: `out` (results) and `errs` (failures),
// each created with room for N, in the order the items were taken. Nothing
// ties an entry back to its evaluator. N = 0 returns two empty lists with no
// room at once.
//
// Failures are data: DivideAndConquer itself reports none. An evaluator that
// throws yields a failure with the exception's what() (or a fixed message
// for other exception types); one whose task cannot be started yields a
// failure saying so. Every evaluator must return: there is no time limit.
//
// Concurrency: `data` is shared read-only with every worker and lives, like
// the queues, as long as any worker still holds it. Workers are not joined;
// when the call returns each has delivered its outcome but may still be
// ending. Any number of calls may run at once from any threads.
Gathered DivideAndConquer(const Value& data, const std::vector<Evaluator>& evaluators);

// As above, with the workers started by `starter` instead of the process-wide
// thread pool.
Gathered DivideAndConquer(const Value& data, const std::vector<Evaluator>& evaluators, tasks::TaskStarter& starter);

}  // namespace fanout
