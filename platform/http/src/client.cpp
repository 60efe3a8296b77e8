// The HTTP client: libcurl's multi-socket interface driven from the
// coroutine runtime.
//
// Everything that touches curl runs under the client's lock: requests being
// added and removed, and the runnables that the reactor and the timers make
// runnable (one per watched socket and direction, one for curl's timer).
// curl's callbacks run inside those calls, with the lock held, and only
// record or arm: they never call curl.
//
// Sockets: curl says through the socket callback what it waits for; each
// socket gets a SocketWatch with an AsyncFd registration and a waiter per
// direction. The reactor is edge-triggered and curl may stop reading before
// a socket is drained, so after each call the socket is polled once
// without waiting, and called again while it is still ready. curl closes
// its sockets through the close callback, which ends the registration
// before the descriptor is closed.
//
// Lifetimes: a SocketWatch is freed once curl has closed its socket and no
// runnable of it is queued; the client's state once the Client is gone and
// no runnable of any kind is queued (pending_runs).

#include "fanout/http/client.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "fanout/coro/async_fd.hpp"
#include "fanout/coro/cancellation.hpp"
#include "fanout/coro/detail/runnable.hpp"
#include "fanout/coro/detail/scheduling.hpp"
#include "fanout/coro/runtime.hpp"
#include "fanout/tasks/detail/checks.hpp"

namespace fanout::http {

namespace detail {

namespace {

using coro::detail::Runnable;

constexpr int kDirections = 2;  // reading, writing
constexpr int kRoundsPerRun = 8;

int PollBit(int direction) noexcept {
  return direction == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
}

// Whether `fd` can be read (or written) now, without waiting.
bool ReadyNow(int fd, int direction) noexcept {
  pollfd probe{fd, static_cast<short>(direction == 0 ? POLLIN : POLLOUT), 0};
  return ::poll(&probe, 1, 0) == 1 && probe.revents != 0;
}

void InitialiseCurlOnce() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(result));
}

}  // namespace

class ClientState;
struct SocketWatch;

// One direction of a watched socket: what the reactor makes runnable.
struct Direction : Runnable {
  SocketWatch* owner = nullptr;
  int index = 0;
  coro::detail::ReadinessWaiter waiter;
  bool armed = false;   // installed in the reactor
  bool queued = false;  // made runnable, not yet run
};

struct SocketWatch {
  ClientState* client = nullptr;
  curl_socket_t fd = CURL_SOCKET_BAD;
  coro::AsyncFd watched;
  int wanted = 0;        // CURL_POLL_IN and CURL_POLL_OUT bits
  bool running = false;  // curl is being called for it
  bool closed = false;   // curl closed it
  Direction directions[kDirections];
};

struct Transfer;

class ClientState {
 public:
  ClientState();

  std::mutex mutex;
  CURLM* multi = nullptr;
  coro::Runtime* runtime = nullptr;
  std::unordered_map<curl_socket_t, SocketWatch*> sockets;
  Transfer* active = nullptr;  // in flight, linked through Transfer::next/previous

  // curl's timer; a node is used once, and made afresh for each deadline.
  coro::detail::OwnedTimer timer;
  bool timer_armed = false;
  bool timer_queued = false;
  bool timer_changed = false;
  long timer_wanted_ms = -1;

  // Transfers added and not yet ended, read without the lock to pick a shard.
  std::atomic<int> in_flight{0};
  // Runnables queued or armed that will still lock this state.
  int pending_runs = 0;
  bool orphaned = false;

  // All under the lock.
  int Watch(curl_socket_t fd, int what) noexcept;
  int Close(curl_socket_t fd) noexcept;
  void Arm(SocketWatch& watch, int direction) noexcept;
  void Disarm(SocketWatch& watch, int direction) noexcept;
  void FreeIfIdle(SocketWatch& watch) noexcept;
  void AfterCurl() noexcept;
  void ApplyTimer() noexcept;
  void FinishDone() noexcept;
  // True when the caller must delete this state once it has unlocked.
  bool LastRunEnded() noexcept {
    --pending_runs;
    return orphaned && pending_runs == 0;
  }

  static void OnSocketReady(Runnable& runnable) noexcept;
  static void OnTimer(Runnable& runnable) noexcept;

  // Under the lock, with the timer neither armed nor queued.
  void RenewTimer() noexcept {
    timer.~OwnedTimer();
    new (&timer) coro::detail::OwnedTimer();
    timer.runnable.run = OnTimer;
    timer.owner = this;
  }
};

// Bits of a transfer's state, shared by its coroutine, the finisher (curl,
// under the lock) and the cancellers (a stop, the deadline).
constexpr unsigned kWaiting = 1;       // the coroutine has suspended
constexpr unsigned kFinished = 2;      // out of curl
constexpr unsigned kResolved = 4;      // its outcome is set: whoever finds kWaiting resumes it
constexpr unsigned kCancelQueued = 8;  // a canceller's runnable is queued: it resolves

struct Transfer {
  enum class Ended : unsigned char { kNot, kByCurl, kCancelled, kTimedOut };

  ClientState* client = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;  // as given, for curl
  std::string shown_url;
  std::string body_to_send;
  Response response;
  std::size_t limit = 0;
  bool too_large = false;
  char error[CURL_ERROR_SIZE] = {};
  CURLcode result = CURLE_OK;
  Ended ended = Ended::kNot;
  Transfer* next = nullptr;
  Transfer* previous = nullptr;

  // A runnable that knows its transfer.
  struct Canceller : Runnable {
    Transfer* owner = nullptr;
  };

  std::atomic<unsigned> bits{0};
  Runnable resume;
  Canceller cancel_on_stop;
  coro::detail::OwnedTimer deadline;

  // Under the lock: out of curl, with how it ended; resumes the coroutine
  // unless a canceller is queued, which then does.
  void End(Ended how) noexcept;
  void Resolve() noexcept;
  static void Cancel(Transfer& transfer, Ended how) noexcept;
};

// curl's callbacks.

int OnSocket(CURL*, curl_socket_t fd, int what, void* client, void*) {
  return static_cast<ClientState*>(client)->Watch(fd, what);
}

int OnCloseSocket(void* client, curl_socket_t fd) {
  return static_cast<ClientState*>(client)->Close(fd);
}

int OnTimerChange(CURLM*, long timeout_ms, void* client) {
  auto& state = *static_cast<ClientState*>(client);
  state.timer_wanted_ms = timeout_ms;
  state.timer_changed = true;
  return 0;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer.response.body.size() + bytes > transfer.limit) {
    transfer.too_large = true;
    return 0;  // curl fails the transfer with a write error
  }
  try {
    transfer.response.body.append(data, bytes);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return bytes;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.starts_with("HTTP/")) {
      transfer.response.headers.clear();  // a new response: after a redirect, or a 100
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      transfer.response.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return bytes;
}

ClientState::ClientState() {
  InitialiseCurlOnce();
  multi = curl_multi_init();
  if (multi == nullptr) throw std::runtime_error("curl: could not make a multi handle");
  runtime = &coro::Runtime::Here();
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, OnSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, OnTimerChange);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  RenewTimer();
}

int ClientState::Watch(curl_socket_t fd, int what) noexcept {
  const auto found = sockets.find(fd);
  SocketWatch* watch = found != sockets.end() ? found->second : nullptr;
  if (what == CURL_POLL_REMOVE) {
    if (watch != nullptr) {
      watch->wanted = 0;
      for (int direction = 0; direction < kDirections; ++direction) Disarm(*watch, direction);
    }
    return 0;
  }
  if (watch == nullptr) {
    try {
      auto made = std::make_unique<SocketWatch>();
      made->client = this;
      made->fd = fd;
      made->watched = coro::AsyncFd(fd, *runtime);
      for (int direction = 0; direction < kDirections; ++direction) {
        Direction& side = made->directions[direction];
        side.owner = made.get();
        side.index = direction;
        side.run = OnSocketReady;
        side.waiter.runnable = &side;
      }
      sockets.emplace(fd, made.get());
      watch = made.release();
    } catch (...) {
      return -1;  // curl fails the transfer
    }
  }
  watch->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
  for (int direction = 0; direction < kDirections; ++direction) {
    if (watch->wanted & PollBit(direction)) {
      Arm(*watch, direction);
    } else {
      Disarm(*watch, direction);
    }
  }
  return 0;
}

void ClientState::Arm(SocketWatch& watch, int direction) noexcept {
  Direction& side = watch.directions[direction];
  if (side.armed || side.queued) return;
  ++pending_runs;
  if (coro::detail::ArmWaiter(watch.watched, direction, side.waiter)) {
    side.armed = true;
  } else {
    side.queued = true;  // ready already
    coro::detail::Schedule(*runtime, side);
  }
}

void ClientState::Disarm(SocketWatch& watch, int direction) noexcept {
  Direction& side = watch.directions[direction];
  if (!side.armed) return;
  side.armed = false;
  if (coro::detail::DisarmWaiter(watch.watched, direction, side.waiter)) {
    --pending_runs;
  } else {
    side.queued = true;  // the reactor took it: it runs, and finds nothing wanted
  }
}

int ClientState::Close(curl_socket_t fd) noexcept {
  const auto found = sockets.find(fd);
  if (found != sockets.end()) {
    SocketWatch& watch = *found->second;
    sockets.erase(found);
    watch.wanted = 0;
    for (int direction = 0; direction < kDirections; ++direction) Disarm(watch, direction);
    (void)watch.watched.Release();  // off the reactor while the descriptor still names the socket
    watch.closed = true;
    FreeIfIdle(watch);
  }
  return ::close(fd);
}

void ClientState::FreeIfIdle(SocketWatch& watch) noexcept {
  if (watch.closed && !watch.running && !watch.directions[0].queued && !watch.directions[1].queued) delete &watch;
}

void ClientState::OnSocketReady(Runnable& runnable) noexcept {
  Direction& side = static_cast<Direction&>(runnable);
  SocketWatch& watch = *side.owner;
  ClientState& state = *watch.client;
  bool delete_state = false;
  {
    std::lock_guard lock(state.mutex);
    side.queued = false;
    side.armed = false;
    delete_state = state.LastRunEnded();
    const int direction = side.index;
    if (!watch.closed && (watch.wanted & PollBit(direction))) {
      coro::detail::ConsumeReadiness(watch.watched, direction);
      watch.running = true;
      const curl_socket_t fd = watch.fd;
      bool again = false;
      for (int round = 0;; ++round) {
        int running_handles = 0;
        curl_multi_socket_action(state.multi, fd, direction == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT,
                                 &running_handles);
        if (watch.closed || !(watch.wanted & PollBit(direction)) || !ReadyNow(fd, direction)) break;
        if (round + 1 == kRoundsPerRun) {
          again = true;  // still ready: let others run, and come back
          break;
        }
      }
      watch.running = false;
      state.AfterCurl();
      if (!watch.closed && (watch.wanted & PollBit(direction))) {
        if (again) {
          ++state.pending_runs;
          side.queued = true;
          coro::detail::Schedule(*state.runtime, side);
        } else {
          state.Arm(watch, direction);
        }
      }
    }
    state.FreeIfIdle(watch);
  }
  if (delete_state) delete &state;
}

void ClientState::OnTimer(Runnable& runnable) noexcept {
  ClientState& state = *static_cast<ClientState*>(coro::detail::OwnedTimer::Of(runnable).owner);
  bool delete_state = false;
  {
    std::lock_guard lock(state.mutex);
    // The armed timer fired: this is its run.
    state.timer_armed = false;
    state.timer_queued = false;
    delete_state = state.LastRunEnded();
    if (!state.orphaned) {
      int running_handles = 0;
      curl_multi_socket_action(state.multi, CURL_SOCKET_TIMEOUT, 0, &running_handles);
      state.timer_changed = true;  // looked at again whether curl asked or not
      state.AfterCurl();
    }
  }
  if (delete_state) delete &state;
}

void ClientState::AfterCurl() noexcept {
  FinishDone();
  ApplyTimer();
}

void ClientState::ApplyTimer() noexcept {
  if (!timer_changed || timer_queued || orphaned) return;
  timer_changed = false;
  if (timer_armed) {
    timer_armed = false;
    if (coro::detail::CancelTimer(*runtime, timer)) {
      --pending_runs;
    } else {
      timer_queued = true;  // it fired: OnTimer runs and looks again
      return;
    }
  }
  if (timer_wanted_ms < 0) return;
  RenewTimer();
  timer.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timer_wanted_ms);
  ++pending_runs;
  timer_armed = true;
  (void)coro::detail::AddTimer(*runtime, timer);
}

void ClientState::FinishDone() noexcept {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* const easy = message->easy_handle;
    const CURLcode result = message->data.result;
    Transfer* transfer = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
    transfer->result = result;
    transfer->End(Transfer::Ended::kByCurl);
  }
}

void Transfer::End(Ended how) noexcept {
  FANOUT_CHECK(ended == Ended::kNot);
  ended = how;
  if (how == Ended::kByCurl) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
  }
  curl_multi_remove_handle(client->multi, easy);
  curl_easy_cleanup(easy);
  easy = nullptr;
  (previous != nullptr ? previous->next : client->active) = next;
  if (next != nullptr) next->previous = previous;
  next = previous = nullptr;
  client->in_flight.fetch_sub(1, std::memory_order_relaxed);
  // A canceller already queued resolves it; otherwise this does.
  unsigned current = bits.load(std::memory_order_acquire);
  for (;;) {
    const unsigned wanted = current | kFinished | ((current & kCancelQueued) ? 0 : kResolved);
    if (bits.compare_exchange_weak(current, wanted, std::memory_order_acq_rel)) break;
  }
  if (!(current & kCancelQueued) && (current & kWaiting)) coro::detail::Schedule(*client->runtime, resume);
}

void Transfer::Resolve() noexcept {
  const unsigned before = bits.fetch_or(kFinished | kResolved, std::memory_order_acq_rel);
  if (before & kWaiting) coro::detail::Schedule(*client->runtime, resume);
}

void Transfer::Cancel(Transfer& transfer, Ended how) noexcept {
  ClientState& state = *transfer.client;
  std::lock_guard lock(state.mutex);
  if (transfer.ended == Ended::kNot) {
    transfer.End(how);  // removes it: curl closes its connection
    state.AfterCurl();
  }
  transfer.Resolve();
}

}  // namespace detail

namespace {

using detail::ClientState;
using detail::Transfer;
using Ended = Transfer::Ended;

Error::Kind KindOf(const Transfer& transfer) noexcept {
  switch (transfer.result) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Error::Kind::kConnect;
    case CURLE_OPERATION_TIMEDOUT: return Error::Kind::kTimedOut;
    case CURLE_WRITE_ERROR: return transfer.too_large ? Error::Kind::kTooLarge : Error::Kind::kTransfer;
    default: return Error::Kind::kTransfer;
  }
}

// What co_await of a request waits with; the transfer lives in it.
class TransferAwaiter {
 public:
  TransferAwaiter(ClientState& client, std::string url, std::optional<std::pair<std::string, std::string>> post,
                  RequestOptions& options) {
    Transfer& t = transfer_;
    t.client = &client;
    t.url = std::move(url);
    t.shown_url = MaskCredentials(t.url);
    t.limit = options.max_body_bytes;
    t.cancel_on_stop.owner = &t;
    t.cancel_on_stop.run = [](coro::detail::Runnable& runnable) noexcept {
      Transfer::Cancel(*static_cast<Transfer::Canceller&>(runnable).owner, Ended::kCancelled);
    };
    t.deadline.deadline = options.deadline;
    t.deadline.owner = &t;
    t.deadline.runnable.run = [](coro::detail::Runnable& runnable) noexcept {
      Transfer::Cancel(*static_cast<Transfer*>(coro::detail::OwnedTimer::Of(runnable).owner), Ended::kTimedOut);
    };
    t.deadline.on_fire = [](coro::detail::TimerNode& node) noexcept {
      return Claim(*static_cast<Transfer*>(static_cast<coro::detail::OwnedTimer&>(node).owner));
    };
    t.easy = curl_easy_init();
    if (t.easy == nullptr) throw std::bad_alloc();
    CURL* easy = t.easy;
    curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);  // never touch signal dispositions
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, detail::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, detail::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, detail::OnCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &client);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "fanout/0.2");
    if (post) {
      t.body_to_send = std::move(post->first);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.body_to_send.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_to_send.size()));
      options.headers.push_back("Content-Type: " + post->second);
    }
    for (const std::string& header : options.headers) {
      curl_slist* longer = curl_slist_append(t.header_list, header.c_str());
      if (longer == nullptr) throw std::bad_alloc();
      t.header_list = longer;
    }
    if (t.header_list != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list);
  }
  TransferAwaiter(const TransferAwaiter&) = delete;
  TransferAwaiter& operator=(const TransferAwaiter&) = delete;
  ~TransferAwaiter() {
    if (transfer_.easy != nullptr) curl_easy_cleanup(transfer_.easy);  // never started
    curl_slist_free_all(transfer_.header_list);
  }

  bool await_ready() const noexcept {
    const std::stop_token* stop = coro::detail::RunningStop();
    return stop != nullptr && stop->stop_requested();  // never starts
  }

  bool await_suspend(std::coroutine_handle<> handle) noexcept {
    Transfer& t = transfer_;
    ClientState& client = *t.client;
    t.resume.Bind(handle);
    {
      std::lock_guard lock(client.mutex);
      t.next = client.active;
      if (t.next != nullptr) t.next->previous = &t;
      client.active = &t;
      client.in_flight.fetch_add(1, std::memory_order_relaxed);
      const CURLMcode added = curl_multi_add_handle(client.multi, t.easy);
      if (added != CURLM_OK) {
        t.result = CURLE_FAILED_INIT;
        std::snprintf(t.error, sizeof t.error, "%s", curl_multi_strerror(added));
        t.End(Ended::kByCurl);
        return false;
      }
      client.AfterCurl();
    }
    // Only once the transfer is in curl can a canceller remove it.
    if (const std::stop_token* stop = coro::detail::StoppableRunningStop()) on_stop_.emplace(*stop, OnStop{&t});
    if (timed()) (void)coro::detail::AddTimer(*client.runtime, t.deadline);
    const unsigned before = t.bits.fetch_or(detail::kWaiting, std::memory_order_acq_rel);
    return !(before & detail::kResolved);
  }

  Response await_resume() {
    Transfer& t = transfer_;
    on_stop_.reset();  // waits for a stop callback running elsewhere
    if (timed()) (void)coro::detail::CancelTimer(*t.client->runtime, t.deadline);
    switch (t.ended) {
      case Ended::kNot:
      case Ended::kCancelled: throw coro::Cancelled();
      case Ended::kTimedOut: throw Error(Error::Kind::kTimedOut, t.shown_url + ": out of time");
      case Ended::kByCurl: break;
    }
    if (t.result != CURLE_OK) {
      const Error::Kind kind = KindOf(t);
      std::string why = kind == Error::Kind::kTooLarge ? "the body is over " + std::to_string(t.limit) + " bytes"
                        : t.error[0] != '\0'           ? std::string(t.error)
                                                       : std::string(curl_easy_strerror(t.result));
      throw Error(kind, t.shown_url + ": " + why);
    }
    return std::move(t.response);
  }

 private:
  // A stop or the deadline: queues the cancel unless the transfer is out of
  // curl already or another canceller is queued.
  static bool Claim(Transfer& t) noexcept {
    unsigned current = t.bits.load(std::memory_order_acquire);
    for (;;) {
      if (current & (detail::kFinished | detail::kCancelQueued)) return false;
      if (t.bits.compare_exchange_weak(current, current | detail::kCancelQueued, std::memory_order_acq_rel))
        return true;
    }
  }

  bool timed() const noexcept { return transfer_.deadline.deadline != TimePoint::max(); }

  struct OnStop {
    Transfer* transfer;
    void operator()() const noexcept {
      if (Claim(*transfer)) coro::detail::Schedule(*transfer->client->runtime, transfer->cancel_on_stop);
    }
  };

  Transfer transfer_;
  std::optional<std::stop_callback<OnStop>> on_stop_;
};

coro::Task<Response> Request(ClientState& client, std::string url,
                             std::optional<std::pair<std::string, std::string>> post, RequestOptions options) {
  TransferAwaiter transfer(client, std::move(url), std::move(post), options);
  Response response = co_await transfer;
  co_return response;
}

}  // namespace

// A client is several shards, each a multi handle with its own lock,
// connection cache and sockets: libcurl 7.88 walks its whole connection
// cache each time a transfer is removed, and one lock serialises the
// workers. A request goes to the shard with the fewest transfers in
// flight, the first of them on a tie, so that requests one after another
// share a shard and its connections.
class detail::ClientShards {
 public:
  explicit ClientShards(std::size_t count) {
    shards.reserve(count);
    for (std::size_t i = 0; i < count; ++i) shards.push_back(new ClientState());
  }
  ClientState& Pick() noexcept {
    ClientState* best = shards.front();
    int fewest = best->in_flight.load(std::memory_order_relaxed);
    for (ClientState* shard : shards) {
      const int in_flight = shard->in_flight.load(std::memory_order_relaxed);
      if (in_flight < fewest) {
        fewest = in_flight;
        best = shard;
      }
    }
    return *best;
  }
  static void Close(ClientState* state) noexcept {
    bool delete_state = false;
    {
      std::lock_guard lock(state->mutex);
      // Requests borrow the client: none may be in flight now.
      FANOUT_CHECK(state->active == nullptr);
      if (state->timer_armed && coro::detail::CancelTimer(*state->runtime, state->timer)) --state->pending_runs;
      state->timer_armed = false;
      state->orphaned = true;
      curl_multi_cleanup(state->multi);  // closes the cached connections, through the close callback
      state->multi = nullptr;
      delete_state = state->pending_runs == 0;
    }
    if (delete_state) delete state;
  }

  std::vector<ClientState*> shards;
};

namespace {

std::size_t ShardCount() {
  const std::size_t workers = coro::Runtime::Here().worker_count();
  return std::clamp<std::size_t>(4 * workers, 4, 64);
}

}  // namespace

Client::Client() : shards_(new detail::ClientShards(ShardCount())) {}

Client::~Client() {
  for (detail::ClientState* shard : shards_->shards) detail::ClientShards::Close(shard);
  delete shards_;
}

coro::Task<Response> Client::Get(std::string url, RequestOptions options) {
  return Request(shards_->Pick(), std::move(url), std::nullopt, std::move(options));
}

coro::Task<Response> Client::Post(std::string url, std::string body, std::string content_type, RequestOptions options) {
  return Request(shards_->Pick(), std::move(url), std::pair{std::move(body), std::move(content_type)},
                 std::move(options));
}

std::string MaskCredentials(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end_of_authority = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, end_of_authority == std::string_view::npos ? std::string_view::npos : end_of_authority - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view credentials = authority.substr(0, at);
  std::string masked(url.substr(0, start));
  masked += credentials.find(':') == std::string_view::npos ? "***" : "***:***";
  masked += url.substr(start + at);
  return masked;
}

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '.' || byte == '_' || byte == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 15];
    }
  }
  return encoded;
}

}  // namespace fanout::http
