// The runtime's public face and lifecycle: making and ending workers, the
// shared runtime, and what a forked child keeps.

#include "fanout/coro/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "fanout/tasks/detail/checks.hpp"
#include "runtime_state.hpp"

namespace fanout::coro {

namespace detail {

constinit thread_local ThreadContext context;

namespace {

int SpawnDetached(void* (*body)(void*), void* argument) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes)) return error;
  int error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (error == 0) error = pthread_create(&thread, &attributes, body, argument);
  pthread_attr_destroy(&attributes);
  return error;
}

struct WorkerLaunch {
  std::shared_ptr<RuntimeState> state;
  std::size_t index;
};

void* WorkerMain(void* argument) {
  std::unique_ptr<WorkerLaunch> launch(static_cast<WorkerLaunch*>(argument));
  const std::shared_ptr<RuntimeState> state = std::move(launch->state);
  const std::size_t index = launch->index;
  launch.reset();
  context.state = state.get();
  context.worker = index;
  state->Run(index);
  context = ThreadContext();
  return nullptr;
}

}  // namespace

RuntimeState::RuntimeState(Runtime& owner, std::size_t count)
    : owner_(&owner), worker_count_(count), workers_(std::make_unique<Worker[]>(count)) {
  parked_.store(count, std::memory_order_relaxed);  // every worker, none started yet
  fork_hooks_.self = this;
  fork_hooks_.before = [](void* self) { static_cast<RuntimeState*>(self)->LockAll(); };
  fork_hooks_.in_parent = [](void* self) { static_cast<RuntimeState*>(self)->UnlockAll(); };
  fork_hooks_.in_child = [](void* self) { static_cast<RuntimeState*>(self)->ForgetAfterFork(); };
  tasks::RegisterForkHooks(fork_hooks_);
}

RuntimeState::~RuntimeState() {
  tasks::UnregisterForkHooks(fork_hooks_);
}

bool RuntimeState::EnsureStarted() noexcept {
  if (started_.load(std::memory_order_acquire)) return true;
  // The first worker starts parked, not woken: it waits for work or the
  // earliest timer, as any parked worker does.
  for (std::size_t i = 0; i < worker_count_; ++i) {
    if (workers_[i].launched.load(std::memory_order_acquire) || Launch(i)) {
      started_.store(true, std::memory_order_release);
      return true;
    }
  }
  return false;
}

bool RuntimeState::StartAll() noexcept {
  bool any = false;
  for (std::size_t i = 0; i < worker_count_; ++i) any = Launch(i) || any;
  if (any) started_.store(true, std::memory_order_release);
  return any;
}

bool RuntimeState::Launch(std::size_t index) noexcept {
  Worker& worker = workers_[index];
  // Whoever raises the flag starts the thread. No lock: a fork meanwhile
  // leaves the child with the flags of its own threads (ForgetAfterFork).
  if (worker.launched.load(std::memory_order_acquire) || worker.launched.exchange(true, std::memory_order_acq_rel)) {
    return true;
  }
  auto* launch = worker.queue.Prepare() ? new (std::nothrow) WorkerLaunch{shared_from_this(), index} : nullptr;
  if (launch != nullptr && SpawnDetached(WorkerMain, launch) == 0) return true;
  delete launch;
  worker.launched.store(false, std::memory_order_release);
  // Woken meanwhile, by this thread or another that saw the flag raised:
  // nobody will run as this worker.
  GiveUpOn(index);
  return false;
}

void RuntimeState::WakeWorker(std::size_t index) noexcept {
  // The wake is kept, so a thread started after it still sees it.
  workers_[index].parking.Wake();
  if (!stopping_.load(std::memory_order_relaxed)) (void)Launch(index);
}

void RuntimeState::GiveUpOn(std::size_t index) noexcept {
  Worker& worker = workers_[index];
  // Only the worker itself leaves the woken states, and it has no thread;
  // whoever woke it may still move kWokenToWatch on to kWokenToSearch.
  ParkState state = worker.park_state.load(std::memory_order_seq_cst);
  for (;;) {
    if (state != ParkState::kWokenToSearch && state != ParkState::kWokenToWatch) return;  // not woken
    if (worker.park_state.compare_exchange_weak(state, ParkState::kRunning, std::memory_order_seq_cst)) break;
  }
  parked_.fetch_sub(1, std::memory_order_seq_cst);
  if (state == ParkState::kWokenToSearch) searching_.fetch_sub(1, std::memory_order_seq_cst);
  if (state == ParkState::kWokenToWatch) watcher_.store(false, std::memory_order_seq_cst);
  // What it was woken for goes to another worker, if one can run.
  WakeIfNeeded();
}

void RuntimeState::Stop() noexcept {
  stopping_.store(true, std::memory_order_seq_cst);
  for (std::size_t i = 0; i < worker_count_; ++i) workers_[i].parking.Wake();
  // A thread still waking a worker for a coroutine that has run already.
  for (std::size_t calls; (calls = outside_calls_.load(std::memory_order_seq_cst)) != 0;) {
    outside_calls_.wait(calls, std::memory_order_seq_cst);
  }
}

void RuntimeState::LockAll() noexcept {
  reactor_.LockForFork();
  for (GuestWork& guest : guests_) guest.queue.mutex.lock();
  injected_.mutex.lock();
  outside_timers_.mutex.lock();
  for (std::size_t i = 0; i < worker_count_; ++i) {
    workers_[i].timers.mutex.lock();
  }
}

void RuntimeState::UnlockAll() noexcept {
  for (std::size_t i = 0; i < worker_count_; ++i) {
    workers_[i].timers.mutex.unlock();
  }
  outside_timers_.mutex.unlock();
  injected_.mutex.unlock();
  for (GuestWork& guest : guests_) guest.queue.mutex.unlock();
  reactor_.UnlockForFork();
}

// In a forked child only the forking thread exists, and what was pending
// belongs to the parent's threads: start afresh. A forking worker stays the
// worker it was (it is running a coroutine now), and so does a forking
// helper its guest; the other workers start on first use.
void RuntimeState::ForgetAfterFork() noexcept {
  const ThreadContext& here = context;
  const bool forked_on_worker = here.state == this && here.worker != kNotAWorker;
  injected_.Forget();
  for (std::size_t i = 0; i < worker_count_; ++i) {
    workers_[i].queue.Forget();
    workers_[i].timers.Forget();
    const bool forking_worker = forked_on_worker && i == here.worker;
    // The others have no thread in the child: they start again as work
    // needs them.
    workers_[i].park_state.store(forking_worker ? ParkState::kRunning : ParkState::kParked, std::memory_order_relaxed);
    workers_[i].parking.ResetAfterFork();
    workers_[i].launched.store(forking_worker, std::memory_order_relaxed);
  }
  outside_timers_.Forget();
  reactor_.ForgetAfterFork();
  parked_.store(forked_on_worker ? worker_count_ - 1 : worker_count_, std::memory_order_relaxed);
  searching_.store(0, std::memory_order_relaxed);
  timer_duty_.store(false, std::memory_order_relaxed);
  watcher_.store(false, std::memory_order_relaxed);
  GuestWork* const own_guest = here.state == this ? here.guest : nullptr;
  for (GuestWork& guest : guests_) {
    if (&guest == own_guest) continue;  // the forking thread's own
    guest.queue.Forget();
    guest.woken = RunList();
    guest.taken.store(false, std::memory_order_relaxed);
  }
  guest_queued_.store(own_guest != nullptr ? own_guest->queue.size.load(std::memory_order_relaxed) : 0,
                      std::memory_order_relaxed);
  started_.store(forked_on_worker, std::memory_order_relaxed);
  UnlockAll();
}

Runtime& HereRuntime() {
  return Runtime::Here();
}

const std::stop_token*& RunningStop() noexcept {
  return context.stop;
}

}  // namespace detail

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : Runtime(options, true) {}

Runtime::Runtime(Options options, bool start_workers) {
  std::size_t count = options.workers;
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  state_ = std::make_shared<detail::RuntimeState>(*this, count);
  if (start_workers && !state_->EnsureStarted()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "coroutine runtime: no worker thread could be started");
  }
}

Runtime::~Runtime() {
  state_->Stop();
}

Runtime& Runtime::Shared() {
  // Never destroyed: its workers may outlive main. They start with the first
  // coroutine scheduled.
  static Runtime* runtime = new Runtime(Options{}, false);
  return *runtime;
}

namespace {
// Made while the program loads (no thread starts then), before any thread
// of the process can be half-way through making it: a child forked at that
// moment would wait for ever on the half-made one.
[[maybe_unused]] const Runtime& made_at_load = Runtime::Shared();
}  // namespace

Runtime* Runtime::Current() noexcept {
  detail::RuntimeState* state = detail::context.state;
  return state != nullptr ? &state->owner() : nullptr;
}

Runtime& Runtime::Here() {
  Runtime* current = Current();
  return current != nullptr ? *current : Shared();
}

std::size_t Runtime::worker_count() const noexcept {
  return state_->worker_count();
}

bool Runtime::StartWorkers() noexcept {
  return state_->StartAll();
}

bool Runtime::EnsureWorker() noexcept {
  return state_->EnsureStarted();
}

std::stop_token CurrentStopToken() noexcept {
  const std::stop_token* stop = detail::context.stop;
  return stop != nullptr ? *stop : std::stop_token();
}

}  // namespace fanout::coro
