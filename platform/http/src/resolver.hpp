#pragma once

// Host names looked up off the runtime, for every client in the process: a
// name is looked up once however many requests want it at the same time,
// answers are kept for a minute, and one thread does the lookups (started
// with the first lookup, parked while there is none). A name that has
// waited kSlowLookup behind a lookup still running may have a second thread
// started for it (Hurry), so that one slow name does not hold up the
// others; there are never more than kThreads. A request hands curl the
// addresses (CURLOPT_RESOLVE), so curl starts no resolver thread of its own
// for it.
//
// Lifecycle: one per process, never destroyed; in a child made by fork() it
// starts afresh (what the parent was looking up is forgotten). Threading:
// Lookup from any thread; the answer is put into the caller's queue from a
// lookup thread, or at once when cached. Failures: Lookup throws
// std::bad_alloc; a name that cannot be looked up, or a thread that cannot
// be started, answers with no addresses, and curl then looks the name up
// itself (it may know better, through a proxy).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "fanout/coro/bounded_queue.hpp"

namespace fanout::http::detail {

struct Addresses {
  // For CURLOPT_RESOLVE: "ADDRESS[,ADDRESS]...", IPv6 ones in brackets;
  // empty when the name could not be looked up.
  std::string list;
};

using AddressQueue = coro::BoundedQueue<Addresses>;

// Whether `host` (as a URL has it) names a machine that must be looked up:
// not an IP literal, and not "localhost", which curl answers itself.
bool NeedsLookup(const std::string& host) noexcept;

class Resolver {
 public:
  static constexpr std::size_t kThreads = 2;
  // How long a name waits behind a running lookup before Hurry may start
  // another thread for it: longer than a name from /etc/hosts or a nearby
  // DNS server takes.
  static constexpr std::chrono::milliseconds kSlowLookup{50};
  static constexpr std::chrono::seconds kKeptFor{60};
  // Past this many names, those no longer fresh are forgotten.
  static constexpr std::size_t kMostNames = 1024;

  static Resolver& Get();

  // Puts the addresses of `host` into `answer` (which has room for one),
  // now or later.
  void Lookup(const std::string& host, std::shared_ptr<AddressQueue> answer);
  // The lookup of `host` has been waited for kSlowLookup: when it has not
  // begun because every thread is busy, another is started, up to kThreads.
  void Hurry(const std::string& host);

  // How many lookups reached the system, for tests.
  std::size_t lookups() const noexcept;

 private:
  struct State;
  Resolver();
  std::shared_ptr<State> state_;
};

}  // namespace fanout::http::detail
