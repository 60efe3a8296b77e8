#include "fanout/tasks/thread_pool.hpp"

#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "fanout/tasks/parker.hpp"

namespace fanout::tasks {

namespace {

// Linux 6.16 and later give a threaded process a futex hash table of its own,
// sized for the few threads it had at first (16 buckets here). Every idle
// thread of the pool sleeps on a futex, so with thousands of them each wake-up
// walks a bucket of hundreds of sleepers. The pool grows the table with
// itself, as the kernel interface intends, in a few large steps. A resize
// blocks its caller for tens of milliseconds, so it runs on a helper thread.
// Kernels without the interface refuse and nothing changes; a table the
// process already made larger, or the global one, is left alone.
constexpr int kFutexHash = 78;  // PR_FUTEX_HASH
constexpr unsigned long kSetSlots = 1;
constexpr unsigned long kGetSlots = 2;
constexpr std::size_t kFirstResizeAt = 64;
constexpr std::size_t kMaxFutexSlots = std::size_t{1} << 16;
constexpr std::size_t kHelperStackBytes = 64 * 1024;

void GrowFutexHash(std::size_t wanted) noexcept {
  const int slots = prctl(kFutexHash, kGetSlots, 0, 0, 0);
  if (slots > 0 && wanted > static_cast<std::size_t>(slots)) prctl(kFutexHash, kSetSlots, wanted, 0, 0);
}

// Starts a detached thread (created so, never detached later); returns
// pthread_create's error.
int SpawnDetached(void* (*body)(void*), void* argument, std::size_t stack_bytes) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes)) return error;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, body, argument);
  pthread_attr_destroy(&attributes);
  return error;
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
  explicit State(Options o) : options(o) {}

  const Options options;
  mutable std::mutex mutex;
  IdleSlot* idle_head = nullptr;  // most recently idle first
  std::size_t idle = 0;
  std::size_t threads = 0;
  bool closing = false;
  std::size_t futex_slots_planned = 0;
  bool futex_resize_running = false;

  // The futex table size to ask for now that the pool has `threads`
  // threads, or 0 when it is big enough or a resize is under way.
  std::size_t PlanFutexResize() {
    if (threads < kFirstResizeAt || futex_resize_running || futex_slots_planned >= kMaxFutexSlots ||
        threads * 2 <= futex_slots_planned) {
      return 0;
    }
    futex_slots_planned = std::min(kMaxFutexSlots, std::max<std::size_t>(1024, std::bit_ceil(threads) * 8));
    futex_resize_running = true;
    return futex_slots_planned;
  }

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

void RunTask(Task& task) noexcept {
  task();
  task = nullptr;  // drop what the task holds before going idle
}

struct FutexResize {
  std::shared_ptr<CachedThreadPool::State> state;
  std::size_t slots;
};

// Resizes until the table fits the pool, which may have grown meanwhile.
void* FutexResizeMain(void* argument) {
  std::unique_ptr<FutexResize> resize(static_cast<FutexResize*>(argument));
  for (std::size_t slots = resize->slots; slots != 0;) {
    GrowFutexHash(slots);
    std::lock_guard lock(resize->state->mutex);
    resize->state->futex_resize_running = false;
    slots = resize->state->PlanFutexResize();
  }
  return nullptr;
}

void StartFutexResize(const std::shared_ptr<CachedThreadPool::State>& state, std::size_t slots) {
  auto* resize = new (std::nothrow) FutexResize{state, slots};
  if (resize != nullptr && SpawnDetached(FutexResizeMain, resize, kHelperStackBytes) == 0) return;
  delete resize;
  std::lock_guard lock(state->mutex);
  state->futex_resize_running = false;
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
  std::size_t futex_slots = 0;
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
    futex_slots = state_->PlanFutexResize();
  }
  if (futex_slots != 0) StartFutexResize(state_, futex_slots);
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
