#pragma once

#include <coroutine>
#include <exception>
#include <new>
#include <utility>
#include <variant>

#include "fanout/coro/frame_arena.hpp"

namespace fanout::coro {

// A lazy coroutine that produces one T (or void), awaited exactly once.
//
// Lifecycle: calling a coroutine that returns Task<T> allocates its frame and
// runs nothing; the body starts when the task is awaited, on the awaiting
// coroutine's thread, and when it ends the awaiting coroutine resumes right
// there (symmetric transfer, no queueing). The Task owns the frame and
// destroys it with itself; a Task that is never awaited never runs.
//
// Threading: a Task is not shared; await it from one coroutine. Memory
// ordering: what the body wrote is visible to the awaiter after co_await
// (they run one after the other, or are handed over through the runtime,
// which orders them).
//
// Memory: the frame comes from the heap, or from the calling thread's
// FrameArena when one is in scope (frame_arena.hpp). It is aligned as the
// heap aligns, to 16 bytes, whatever its locals ask for (C++20 gives a
// coroutine's allocator no alignment): a local of a type aligned to more
// must not be kept across a suspension. The library's own types that a
// coroutine may hold (BoundedQueue, Completion, the awaiters) need no more.
//
// Failures: an exception that leaves the body is stored and rethrown from
// co_await. If the frame cannot be allocated, calling the coroutine does not
// throw; awaiting the resulting empty task throws std::bad_alloc.
template <typename T = void>
class [[nodiscard]] Task;

namespace detail {

// What runs when a task that no coroutine awaits ends (Task::StartUnawaited).
struct TaskDone {
  std::coroutine_handle<> (*ended)(TaskDone& self) noexcept = nullptr;
};

template <typename T>
struct TaskResult {
  std::variant<std::monostate, T, std::exception_ptr> result;
  template <typename U>
  void return_value(U&& value) {
    result.template emplace<1>(std::forward<U>(value));
  }
  void unhandled_exception() noexcept { result.template emplace<2>(std::current_exception()); }
  T Take() {
    if (result.index() == 2) std::rethrow_exception(std::get<2>(result));
    return std::move(std::get<1>(result));
  }
};

template <>
struct TaskResult<void> {
  std::exception_ptr error;
  void return_void() noexcept {}
  void unhandled_exception() noexcept { error = std::current_exception(); }
  void Take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::TaskResult<T> {
    std::coroutine_handle<> continuation;
    detail::TaskDone* done = nullptr;

    static void* operator new(std::size_t size) noexcept { return detail::AllocateFrame(size); }
    static void operator delete(void* frame) noexcept { detail::FreeFrame(frame); }

    Task get_return_object() noexcept { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    static Task get_return_object_on_allocation_failure() noexcept { return Task(); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct ResumeAwaiter {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept {
          promise_type& promise = self.promise();
          return promise.done != nullptr ? promise.done->ended(*promise.done) : promise.continuation;
        }
        void await_resume() noexcept {}
      };
      return ResumeAwaiter{};
    }
  };

  Task() noexcept = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  // False for a task whose frame could not be allocated.
  explicit operator bool() const noexcept { return static_cast<bool>(handle_); }

  // For a runtime's own use: runs the task with no coroutine awaiting it.
  // Returns the coroutine that begins the body; once the body has ended,
  // `done.ended` runs on the thread it ended on, may destroy the task, and
  // returns the coroutine to resume next (std::noop_coroutine() for none).
  // The task must not be empty.
  std::coroutine_handle<> StartUnawaited(detail::TaskDone& done) noexcept {
    handle_.promise().done = &done;
    return handle_;
  }
  // After the body has ended: its value, or its exception rethrown.
  T TakeResult() { return handle_.promise().Take(); }

  auto operator co_await() && noexcept {
    struct Awaiter {
      std::coroutine_handle<promise_type> handle;
      bool await_ready() const noexcept { return !handle; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle.promise().continuation = awaiting;
        return handle;
      }
      T await_resume() {
        if (!handle) throw std::bad_alloc();
        return handle.promise().Take();
      }
    };
    return Awaiter{handle_};
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

}  // namespace fanout::coro
