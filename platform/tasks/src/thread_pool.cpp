#include "fanout/tasks/thread_pool.hpp"

#include <pthread.h>
#include <sys/prctl.h>

#include <bit>
#include <cerrno>
#include <mutex>
#include <new>
#include <utility>

#include "fanout/tasks/parker.hpp"

namespace fanout::tasks {

// An idle thread waiting to be handed a task; lives on that thread's stack.
struct IdleSlot {
  Parker parker;
  Task task;  // set by the thread that hands it over, before unparking
  IdleSlot* previous = nullptr;
  IdleSlot* next = nullptr;
  bool listed = false;
};

struct CachedThreadPool::State {
  explicit State(Options o) : options(o) {}

  const Options options;
  mutable std::mutex mutex;
  IdleSlot* idle_head = nullptr;  // most recently idle first
  std::size_t idle = 0;
  std::size_t threads = 0;
  bool closing = false;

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
      std::lock_guard lock(mutex);
      if (closing) {
        --threads;
        return false;
      }
      PushIdle(slot);
    }
    if (!slot.parker.ParkFor(options.idle_timeout)) {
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

struct Launch {
  std::shared_ptr<CachedThreadPool::State> state;
  Task first_task;
};

// Linux 6.16 and later give a threaded process a futex hash table of its own,
// sized for the few threads it had at first (16 buckets here). Every idle
// thread of the pool sleeps on a futex, so with thousands of them each wake-up
// walks a bucket of hundreds of sleepers. Grow the table with the pool, as
// the kernel interface intends; kernels without it refuse and nothing
// changes, and a table the process chose larger, or the global one, is left
// as it is.
void GrowFutexHashFor(std::size_t threads) noexcept {
  constexpr int kFutexHash = 78;  // PR_FUTEX_HASH
  constexpr unsigned long kSetSlots = 1;
  constexpr unsigned long kGetSlots = 2;
  const int slots = prctl(kFutexHash, kGetSlots, 0, 0, 0);
  if (slots <= 0) return;
  const unsigned long wanted = std::bit_ceil(threads) * 2;
  if (wanted > static_cast<unsigned long>(slots)) prctl(kFutexHash, kSetSlots, wanted, 0, 0);
}

// True when the pool has just grown to a size worth resizing the futex table
// for: powers of two from 64 threads on.
constexpr bool IsFutexHashStep(std::size_t threads) {
  return threads >= 64 && std::has_single_bit(threads);
}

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
  IdleSlot slot;
  do {
    RunTask(task);
  } while (state->Park(slot, task));
  return nullptr;
}

}  // namespace

CachedThreadPool::CachedThreadPool() : CachedThreadPool(Options{}) {}

CachedThreadPool::CachedThreadPool(Options options) : state_(std::make_shared<State>(options)) {}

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

std::error_code CachedThreadPool::Start(Task task) {
  std::size_t grown_to = 0;
  {
    std::unique_lock lock(state_->mutex);
    if (IdleSlot* slot = state_->idle_head) {
      state_->Unlist(*slot);
      lock.unlock();
      slot->task = std::move(task);
      slot->parker.Unpark();
      return {};
    }
    ++state_->threads;
    if (IsFutexHashStep(state_->threads)) grown_to = state_->threads;
  }
  if (grown_to != 0) GrowFutexHashFor(grown_to);
  auto give_up = [this](int error) {
    std::lock_guard lock(state_->mutex);
    --state_->threads;
    return std::error_code(error, std::generic_category());
  };
  auto* launch = new (std::nothrow) Launch{state_, std::move(task)};
  if (launch == nullptr) return give_up(ENOMEM);
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes)) {
    delete launch;
    return give_up(error);
  }
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, state_->options.stack_bytes);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, ThreadMain, launch);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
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
