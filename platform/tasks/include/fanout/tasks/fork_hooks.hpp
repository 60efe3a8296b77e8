#pragma once

#include "fanout/tasks/export.hpp"

namespace fanout::tasks {

// Lets an object that owns threads stay sound across fork().
//
// Before fork() every registered object's `before` runs (in registration
// order; it should take the object's locks, so that no other thread is
// half-way through changing it when the address space is copied); afterwards
// the parent runs `in_parent` and the child `in_child` (in reverse order),
// where only the thread that called fork() exists. Registration is
// thread-safe; the hooks run with the registry's own lock held, so they must
// not register or unregister anything. Registering throws std::bad_alloc when
// the process-wide handlers cannot be installed (pthread_atfork); nothing
// else allocates or throws.
struct FANOUT_TASKS_EXPORT ForkHooks {
  void (*before)(void* self) = nullptr;
  void (*in_parent)(void* self) = nullptr;
  void (*in_child)(void* self) = nullptr;
  void* self = nullptr;

  ForkHooks* previous = nullptr;  // kept by the registry
  ForkHooks* next = nullptr;
};

FANOUT_TASKS_EXPORT void RegisterForkHooks(ForkHooks& hooks);
FANOUT_TASKS_EXPORT void UnregisterForkHooks(ForkHooks& hooks) noexcept;

}  // namespace fanout::tasks
