#include "fanout/tasks/thread_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "fanout/tasks/detail/spin_then_lock.hpp"
#include "fanout/tasks/fork_hooks.hpp"
#include "fanout/tasks/parker.hpp"
#include "processors.hpp"

namespace fanout::tasks {

namespace {

// Starts a detached thread (created so, never detached later); returns
// pthread_create's error. A stack size of 0 keeps the platform's default.
int SpawnDetached(void* (*body)(void*), void* argument, std::size_t stack_bytes) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes)) return error;
  int error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (error == 0 && stack_bytes != 0) error = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread;
  if (error == 0) error = pthread_create(&thread, &attributes, body, argument);
  pthread_attr_destroy(&attributes);
  return error;
}

void CheckStackSize(std::size_t stack_bytes) {
  if (stack_bytes == 0) return;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) throw std::bad_alloc();
  const int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    throw std::invalid_argument("CachedThreadPool: the platform refuses a thread stack of " +
                                std::to_string(stack_bytes) + " bytes");
  }
}

// A thread that has just gone idle spins this long before it sleeps, so
// that a task handed to it soon after (the next call of a caller that makes
// calls back to back) costs neither side a system call; at most half as
// many threads as the processors the process may run on spin at once (and
// none where it may run on one: Parker::SpinFor).
constexpr std::chrono::nanoseconds kIdleSpin = std::chrono::microseconds(50);

std::size_t MostSpinning() {
  return detail::ProcessorsToRunOn() / 2;
}

}  // namespace

// An idle thread waiting to be handed a task; lives on that thread's stack.
struct IdleSlot {
  Parker parker;
  Task task;  // set by the thread that hands it over, before unparking
  IdleSlot* previous = nullptr;
  IdleSlot* next = nullptr;
  bool listed = false;
};

struct CachedThreadPool::State {
  explicit State(Options o);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const Options options;
  const std::size_t most_spinning = MostSpinning();
  std::atomic<std::size_t> spinning{0};
  mutable std::mutex mutex;
  IdleSlot* idle_head = nullptr;  // most recently idle first
  std::size_t idle = 0;
  std::size_t threads = 0;
  bool closing = false;

  ForkHooks fork_hooks;

  void PushIdle(IdleSlot& slot) {
    slot.previous = nullptr;
    slot.next = idle_head;
    if (idle_head != nullptr) idle_head->previous = &slot;
    idle_head = &slot;
    slot.listed = true;
    ++idle;
  }

  void Unlist(IdleSlot& slot) {
    if (slot.previous != nullptr) {
      slot.previous->next = slot.next;
    } else {
      idle_head = slot.next;
    }
    if (slot.next != nullptr) slot.next->previous = slot.previous;
    slot.listed = false;
    --idle;
  }

  // Waits for the next task; false when the thread should end instead.
  bool Park(IdleSlot& slot, Task& task) {
    {
      // Start and a thread going idle often lock it at the same moment.
      std::lock_guard lock(detail::SpinThenLock(mutex), std::adopt_lock);
      if (closing || idle >= options.max_idle_threads) {
        --threads;
        return false;
      }
      PushIdle(slot);
    }
    bool unparked = false;
    if (spinning.fetch_add(1, std::memory_order_relaxed) < most_spinning) unparked = slot.parker.SpinFor(kIdleSpin);
    spinning.fetch_sub(1, std::memory_order_relaxed);
    if (!unparked && !slot.parker.ParkFor(options.idle_timeout)) {
      std::unique_lock lock(mutex);
      if (slot.listed) {
        Unlist(slot);
        --threads;
        return false;
      }
      // Handed a task just as the wait ran out: it is on its way.
      lock.unlock();
      slot.parker.Park();
    }
    if (!slot.task) {  // woken by the pool closing
      std::lock_guard lock(mutex);
      --threads;
      return false;
    }
    task = std::move(slot.task);
    slot.task = nullptr;
    return true;
  }
};

namespace {

// The pool whose thread this is, if any; a forked child counts the thread
// that called fork() as its pool's only one.
thread_local const CachedThreadPool::State* current_pool = nullptr;

}  // namespace

// Before fork() the pool's lock is taken, so no other thread is half-way
// through changing it; the child then forgets the threads that did not come
// with it.
CachedThreadPool::State::State(Options o) : options(o) {
  fork_hooks.self = this;
  fork_hooks.before = [](void* self) { static_cast<State*>(self)->mutex.lock(); };
  fork_hooks.in_parent = [](void* self) { static_cast<State*>(self)->mutex.unlock(); };
  fork_hooks.in_child = [](void* self) {
    State& state = *static_cast<State*>(self);
    state.idle_head = nullptr;
    state.idle = 0;
    state.spinning.store(0, std::memory_order_relaxed);
    state.threads = current_pool == &state ? 1 : 0;
    state.mutex.unlock();
  };
  RegisterForkHooks(fork_hooks);
}

CachedThreadPool::State::~State() {
  UnregisterForkHooks(fork_hooks);
}

namespace {

struct Launch {
  std::shared_ptr<CachedThreadPool::State> state;
  Task first_task;
};

void RunTask(Task& task) noexcept {
  task();
  task = nullptr;  // drop what the task holds before going idle
}

void* ThreadMain(void* argument) {
  std::shared_ptr<CachedThreadPool::State> state;
  Task task;
  {
    auto* launch = static_cast<Launch*>(argument);
    state = std::move(launch->state);
    task = std::move(launch->first_task);
    delete launch;
  }
  current_pool = state.get();
  IdleSlot slot;
  do {
    RunTask(task);
  } while (state->Park(slot, task));
  current_pool = nullptr;
  return nullptr;
}

}  // namespace

CachedThreadPool::CachedThreadPool() : CachedThreadPool(Options{}) {}

CachedThreadPool::CachedThreadPool(Options options) {
  CheckStackSize(options.stack_bytes);
  state_ = std::make_shared<State>(options);
}

CachedThreadPool::~CachedThreadPool() {
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  while (state_->idle_head != nullptr) {
    IdleSlot* slot = state_->idle_head;
    state_->Unlist(*slot);
    slot->parker.Unpark();  // with no task: the thread ends
  }
}

CachedThreadPool& CachedThreadPool::Shared() {
  static auto* pool = new CachedThreadPool();
  return *pool;
}

namespace {
// Made while the program loads, before any thread of the process can be
// half-way through making it: a child forked at that moment would wait for
// ever on the half-made one.
[[maybe_unused]] const CachedThreadPool& made_at_load = CachedThreadPool::Shared();
}  // namespace

std::error_code CachedThreadPool::Start(Task task) {
  {
    std::unique_lock lock(detail::SpinThenLock(state_->mutex), std::adopt_lock);
    if (IdleSlot* slot = state_->idle_head) {
      state_->Unlist(*slot);
      lock.unlock();
      slot->task = std::move(task);
      slot->parker.Unpark();
      return {};
    }
    ++state_->threads;
  }
  auto give_up = [this](int error) {
    std::lock_guard lock(state_->mutex);
    --state_->threads;
    return std::error_code(error, std::generic_category());
  };
  auto* launch = new (std::nothrow) Launch{state_, std::move(task)};
  if (launch == nullptr) return give_up(ENOMEM);
  if (const int error = SpawnDetached(ThreadMain, launch, state_->options.stack_bytes)) {
    delete launch;
    return give_up(error);
  }
  return {};
}

std::size_t CachedThreadPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t CachedThreadPool::idle_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

}  // namespace fanout::tasks
