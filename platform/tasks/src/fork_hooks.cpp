/*
 * Keeps a linked list of fork hooks and runs it around fork() through a single pthread_atfork
 * registration, installed when the registry is first used. The registry's mutex is held from the
 * before step until the parent or child step ends, so the list cannot change in between.
 */
#include "fanout/tasks/fork_hooks.hpp"

#include <pthread.h>

#include <mutex>
#include <new>

namespace fanout::tasks {
namespace {

class ForkRegistry {
 public:
  static ForkRegistry& Get() {
    static ForkRegistry* registry = new ForkRegistry();  // never destroyed: threads may outlive exit
    return *registry;
  }

  // Links the caller's own node at the tail and copies nothing, so the object must stay at its
  // address until Remove has returned.
  void Add(ForkHooks& hooks) {
    std::lock_guard lock(mutex_);
    hooks.previous = tail_;
    hooks.next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = &hooks;
    tail_ = &hooks;
  }

  void Remove(ForkHooks& hooks) noexcept {
    std::lock_guard lock(mutex_);
    (hooks.previous != nullptr ? hooks.previous->next : head_) = hooks.next;
    (hooks.next != nullptr ? hooks.next->previous : tail_) = hooks.previous;
  }

 private:
  ForkRegistry() {
    if (pthread_atfork(Before, InParent, InChild) != 0) throw std::bad_alloc();
  }

  static void Before() {
    ForkRegistry& registry = Get();
    registry.mutex_.lock();
    for (ForkHooks* hooks = registry.head_; hooks != nullptr; hooks = hooks->next) hooks->before(hooks->self);
  }

  static void InParent() {
    ForkRegistry& registry = Get();
    // Goes backwards from the tail: hooks registered as A, B run A, B before the fork and B, A
    // after it, so locks are released in reverse order.
    for (ForkHooks* hooks = registry.tail_; hooks != nullptr; hooks = hooks->previous) hooks->in_parent(hooks->self);
    registry.mutex_.unlock();
  }

  // The lock was taken by this very thread in Before, so releasing it here
  // is sound.
  static void InChild() {
    ForkRegistry& registry = Get();
    for (ForkHooks* hooks = registry.tail_; hooks != nullptr; hooks = hooks->previous) hooks->in_child(hooks->self);
    registry.mutex_.unlock();
  }

  std::mutex mutex_;
  ForkHooks* head_ = nullptr;
  ForkHooks* tail_ = nullptr;
};

}  // namespace

void RegisterForkHooks(ForkHooks& hooks) {
  ForkRegistry::Get().Add(hooks);
}

void UnregisterForkHooks(ForkHooks& hooks) noexcept {
  ForkRegistry::Get().Remove(hooks);
}

}  // namespace fanout::tasks
