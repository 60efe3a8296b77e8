/*
 * Turns host names into comma-joined address lists on detached threads and keeps what was found.
 * Lookup answers from a fresh entry or adds the caller's queue to the name's entry; the first
 * caller for a name also queues it for a thread. Serve takes names off that queue, calls
 * getaddrinfo with the lock released, then has Answer store the result and fill the waiting
 * queues. One mutex guards the entries, the queue and the thread counts, and the fork hooks hold
 * it across fork() so that a child copies them whole.
 */
#include "resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fanout/tasks/fork_hooks.hpp"

namespace fanout::http::detail {

namespace {

using Clock = std::chrono::steady_clock;

Addresses LookUp(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  Addresses addresses;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (entry->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    if (entry->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    if (raw == nullptr || ::inet_ntop(entry->ai_family, raw, text, sizeof text) == nullptr) continue;
    std::string address;
    // The brackets keep an IPv6 address's own colons apart from those between the fields of a
    // CURLOPT_RESOLVE entry.
    if (entry->ai_family == AF_INET6) address += '[';
    address += text;
    if (entry->ai_family == AF_INET6) address += ']';
    if (addresses.list.find(address) != std::string::npos) continue;  // one per socket type is enough
    if (!addresses.list.empty()) addresses.list += ',';
    addresses.list += address;
  }
  ::freeaddrinfo(found);
  return addresses;
}

}  // namespace

bool NeedsLookup(const std::string& host) noexcept {
  if (host.empty() || host == "localhost") return false;
  std::string bare = host;
  // inet_pton wants an IPv6 address without its URL brackets: a bracketed host of 5 characters
  // keeps the 3 in the middle.
  if (bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, bare.c_str(), buffer) != 1 && ::inet_pton(AF_INET6, bare.c_str(), buffer) != 1;
}

struct Resolver::State {
  struct Entry {
    Addresses addresses;
    Clock::time_point fresh_until{};
    // Set when the name is queued and cleared by Answer; callers that come in between join
    // `waiting`, so the name is not queued twice.
    bool in_flight = false;
    std::vector<std::shared_ptr<AddressQueue>> waiting;
  };

  std::mutex mutex;
  std::condition_variable work;
  std::unordered_map<std::string, Entry> names;
  std::deque<std::string> to_look_up;
  std::size_t threads = 0;
  // Threads inside the wait, among them one that was notified but does not have the lock back yet.
  std::size_t idle = 0;
  std::size_t lookups = 0;
  tasks::ForkHooks hooks;

  static void* Serve(void* raw) {
    auto& state = *static_cast<State*>(raw);
    std::unique_lock lock(state.mutex);
    for (;;) {
      ++state.idle;
      state.work.wait(lock, [&] { return !state.to_look_up.empty(); });
      --state.idle;
      std::string host = std::move(state.to_look_up.front());
      state.to_look_up.pop_front();
      ++state.lookups;
      // getaddrinfo may block for seconds; without the lock, other names can still be queued or
      // answered from the cache meanwhile.
      lock.unlock();
      Addresses addresses = LookUp(host);
      lock.lock();
      Answer(state, host, std::move(addresses));
    }
  }

  // Under the lock.
  static void Answer(State& state, const std::string& host, Addresses addresses) {
    Entry& entry = state.names[host];
    entry.in_flight = false;
    entry.addresses = std::move(addresses);
    // A failure is not kept: the clock's epoch is already past, so the next Lookup asks again,
    // while a found address list serves for 60 seconds.
    entry.fresh_until = entry.addresses.list.empty() ? Clock::time_point{} : Clock::now() + kKeptFor;
    // The shared pointer keeps a queue alive even when its request has timed out or been stopped,
    // so a late answer still has somewhere to go.
    for (const std::shared_ptr<AddressQueue>& queue : entry.waiting) (void)queue->TryPut(Addresses{entry.addresses});
    entry.waiting.clear();
  }

  // Under the lock: a thread to look up what is queued, unless there is one
  // already. False when none could be started.
  bool EnsureThread() { return threads > 0 || StartThread(); }

  // Under the lock.
  bool StartThread() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, Serve, this) == 0;
    pthread_attr_destroy(&attributes);
    if (started) ++threads;
    return started;
  }
};

Resolver& Resolver::Get() {
  static Resolver* const resolver = new Resolver();  // never destroyed: its threads may outlive main
  return *resolver;
}

Resolver::Resolver() : state_(std::make_shared<State>()) {
  State& state = *state_;
  state.hooks.self = &state;
  state.hooks.before = [](void* self) { static_cast<State*>(self)->mutex.lock(); };
  state.hooks.in_parent = [](void* self) { static_cast<State*>(self)->mutex.unlock(); };
  state.hooks.in_child = [](void* self) {
    // Only the forking thread is left: no lookup thread, nothing in flight.
    auto& child = *static_cast<State*>(self);
    child.threads = 0;
    child.idle = 0;
    child.to_look_up.clear();
    for (auto& [host, entry] : child.names) {
      entry.in_flight = false;
      entry.waiting.clear();
    }
    // The copied condition variable may still record waiters that do not exist in the child. It is
    // built anew in place, without running the old destructor, which could wait for them.
    new (&child.work) std::condition_variable();
    child.mutex.unlock();
  };
  tasks::RegisterForkHooks(state.hooks);
}

void Resolver::Lookup(const std::string& host, std::shared_ptr<AddressQueue> answer) {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  if (state.names.size() >= kMostNames && state.names.find(host) == state.names.end()) {
    // A process that talks to ever new names keeps only those still of use.
    const Clock::time_point now = Clock::now();
    // Names in flight stay, since callers wait in their entries. When all 1024 are still fresh
    // nothing is erased, and the table grows past the limit.
    std::erase_if(state.names,
                  [now](const auto& named) { return !named.second.in_flight && named.second.fresh_until <= now; });
  }
  State::Entry& entry = state.names[host];
  if (!entry.in_flight && Clock::now() < entry.fresh_until) {
    (void)answer->TryPut(Addresses{entry.addresses});
    return;
  }
  entry.waiting.push_back(std::move(answer));
  if (entry.in_flight) return;
  entry.in_flight = true;
  state.to_look_up.push_back(host);
  if (!state.EnsureThread()) {
    // The lock has been held since the push, so the last name is still this one.
    state.to_look_up.pop_back();
    State::Answer(state, host, Addresses{});  // curl looks it up itself
    return;
  }
  // Wakes a parked thread; one just started needs no wake-up, as it checks the queue before it
  // sleeps.
  state.work.notify_one();
}

void Resolver::Hurry(const std::string& host) {
  State& state = *state_;
  std::lock_guard lock(state.mutex);
  if (state.idle > 0 || state.threads >= kThreads) return;
  // A name no longer queued is being looked up or has its answer, and a further thread would not
  // speed it up.
  if (std::find(state.to_look_up.begin(), state.to_look_up.end(), host) == state.to_look_up.end()) return;
  if (state.StartThread()) state.work.notify_one();
}

std::size_t Resolver::lookups() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->lookups;
}

}  // namespace fanout::http::detail
