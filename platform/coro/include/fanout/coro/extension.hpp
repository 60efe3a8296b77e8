#pragma once

// The runtime as libraries built on it see it: what the network, HTTP and
// fan-out layers use to suspend coroutines and resume them later, without a
// frame or an allocation of their own. Applications need none of it; they
// use runtime.hpp, task.hpp, sleep.hpp and the queues.
//
// What it offers, in namespace fanout::coro::detail:
// - Runnable and RunBatch: a suspended coroutine (or a frameless step) and
//   a batch of them; Schedule makes them runnable on a runtime, from any
//   thread. TaskDone: a step run when a task started with StartUnawaited
//   ends.
// - TimerNode, AddTimer and CancelTimer: a coroutine resumed at a deadline;
//   OwnedTimer, a timer that owns the Runnable it resumes.
// - ReadinessWaiter, ArmWaiter, DisarmWaiter, ConsumeReadiness and
//   ForgetClosed: waiting on an AsyncFd's readiness one direction at a time.
// - Detached: a coroutine that runs to its end with nobody awaiting it.
// - Deferred and DeferOnWorker: work a worker puts off until it pauses or
//   moves to another chain, such as outcomes delivered in runs.
// - RunningStop and StoppableRunningStop: the stop token of the running
//   chain of coroutines.
//
// Lifecycle: whatever is handed to the runtime (a Runnable, a TimerNode, a
// ReadinessWaiter) stays where it is, untouched, until its coroutine
// resumes or it is cancelled; it lives in the suspended coroutine's awaiter,
// so nothing is allocated. Threading: Schedule, AddTimer and CancelTimer may
// be called from any thread; DeferOnWorker only on a worker. Failures:
// nothing here throws or blocks beyond a short lock; AddTimer and ArmWaiter
// say by their result when the wait was cancelled first.

#include "fanout/coro/async_fd.hpp"
#include "fanout/coro/detail/runnable.hpp"
#include "fanout/coro/detail/scheduling.hpp"
