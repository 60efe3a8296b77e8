// Sends one query to several search back-ends at once and prints the value
// dump of their answers. Failures of back-ends go to standard error, one
// line each; the exit status says whether everything went through.

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fanout/gather/co_divide_and_conquer.hpp"
#include "fanout/value/dump.hpp"
#include "program_options.hpp"
#include "search_backends.hpp"
#ifdef FANOUT_PROGRAM_HELPER
#include <unistd.h>
#endif
#ifdef FANOUT_PROGRAM_HTTP
#include <deque>

#include "backend_stats.hpp"
#include "fanout/gather/hedge.hpp"
#include "fanout/gather/resilience.hpp"
#include "fanout/health/retry_budget.hpp"
#include "fanout/http/client.hpp"
#include "http_backends.hpp"
#endif

namespace {

// Exit statuses: kFailed when the program could not do its work or a back-end failed, kBadUsage
// when the command line cannot be served by this build or at all.
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

// The text restates values kept in code, such as the 16 MiB of kMaxBodyBytes and the exit statuses
// above, so a change there needs one here too.
constexpr std::string_view kUsage =
    "usage: subtasks [--backend NAME=URL[,URL]...]... [--query TEXT] [--timeout DURATION]\n"
    "                [--decode auto|json|text] [--by-name] [--retries N]\n"
    "                [--hedge-after DURATION|pNN] [--time-left-header NAME] [--stats]\n"
    "                [--help]\n"
    "\n"
    "Sends a query to several search back-ends at once and prints the value\n"
    "dump of their answers on standard output, in the order they came.\n"
    "\n"
    "  --backend NAME=URL  query the back-end NAME over HTTP: a GET of URL, in\n"
    "                      which every {query} is replaced by the URL-encoded\n"
    "                      query and every {timeout_ms} by the milliseconds left\n"
    "                      until the deadline; its answer is the body. Repeat it\n"
    "                      for more back-ends. NAME=URL1,URL2,... names replicas\n"
    "                      of one back-end: the next is asked when the one before\n"
    "                      has not answered within --hedge-after (50ms by\n"
    "                      default) or has failed, and the first answer wins.\n"
    "                      Without --backend, the built-in back-ends google,\n"
    "                      yahoo and bing answer with the query itself after\n"
    "                      three seconds.\n"
    "  --query TEXT        the query (default \"Query\")\n"
    "  --timeout DURATION  a deadline for the whole fan-out, such as 2s, 500ms\n"
    "                      or 1.5s (units ns, us, ms, s, m, h), or none to wait\n"
    "                      for ever; 10s by default with --backend, else none\n"
    "  --decode MODE       how a body becomes an answer: json decodes it as\n"
    "                      JSON (numbers, booleans, lists and maps), text keeps\n"
    "                      it as text, and auto (the default) decodes it when\n"
    "                      its Content-Type is application/json or ends in +json\n"
    "  --by-name           print one map from back-end name to its answer, in\n"
    "                      the order the answers came, instead of the list\n"
    "  --retries N         ask a back-end that failed again, up to N more times\n"
    "                      (0 to 10), with a growing pause between, within a\n"
    "                      budget of extra requests shared by all back-ends\n"
    "  --hedge-after DURATION|pNN  how long a replica has before the next is\n"
    "                      asked: a duration, or pNN for the NNth percentile of\n"
    "                      the latency the back-end has shown in this run (p95:\n"
    "                      the 95th), once it has 20 answers, until then 50ms\n"
    "  --time-left-header NAME  send the milliseconds left until the deadline\n"
    "                      in this request header\n"
    "  --stats             after the dump, one line per back-end on standard\n"
    "                      error: its requests, failures and latency percentiles\n"
    "  --help              this text\n"
    "\n"
    "A back-end that fails (no connection, HTTP status 400 or more, a body over\n"
    "16 MiB, a body that should be JSON and is not, out of time) is named on\n"
    "standard error with the reason, and the exit status is then 1; it is also\n"
    "1 when the answers cannot be written. A URL's user name and password are\n"
    "never shown. A bad option is named on standard error, with exit status 2.\n";

// Writes the dump of `results` to standard output; returns 0 or the errno of
// the first write or flush that failed.
int WriteResults(const fanout::Value& results) {
  // Holds the first error only; once it is set, the callback skips all later pieces, so nothing is
  // written after a gap.
  int error = 0;
  fanout::DumpTo(results, [&error](std::string_view piece) {
    if (error == 0 && std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size()) error = errno ? errno : EIO;
  });
  // Cleared so that a flush that fails without setting errno is reported as EIO rather than as
  // some older error. The flush itself is needed because stdout is buffered: a full disk may show
  // up only here.
  errno = 0;
  if (std::fflush(stdout) != 0 && error == 0) error = errno ? errno : EIO;
  return error;
}

#ifdef FANOUT_PROGRAM_HELPER
// A run with --backend goes on in the helper that has HTTP: this program's
// process becomes it, with the same arguments. The helper is looked for
// beside this program (as built), then where it is installed, both named
// from where this program really is, never from the working directory or
// the environment. Returns only when it cannot run.
int RunHttpHelper(char** argv) {
  // readlink adds no terminator and cuts a long path without an error, so a result that fills all
  // 4096 bytes is treated as too long.
  std::string self(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= self.size()) {
    std::fprintf(stderr, "subtasks: --backend: cannot tell where this program is, to run %s: %s\n",
                 FANOUT_PROGRAM_HELPER, length < 0 ? std::strerror(errno) : "path too long");
    return kFailed;
  }
  self.resize(static_cast<std::size_t>(length));
  // Keeps the trailing slash, so a helper name can be appended directly: "/usr/bin/subtasks" gives
  // "/usr/bin/".
  const std::string directory = self.substr(0, self.rfind('/') + 1);
  std::string tried;
  int error = ENOENT;
  // execv returns only on failure. A missing file (ENOENT) moves on to the next place, and any
  // other error ends the search, so the message names the one helper that exists but cannot run.
  // When both are missing, it names both, joined by " or ".
  for (const char* helper : {FANOUT_PROGRAM_HELPER, FANOUT_PROGRAM_HELPER_INSTALLED}) {
    const std::string path = directory + helper;
    ::execv(path.c_str(), argv);
    error = errno;
    if (error != ENOENT) {
      tried = path;  // there, but it cannot run: say so
      break;
    }
    tried += (tried.empty() ? "" : " or ") + path;
  }
  std::fprintf(stderr, "subtasks: --backend: cannot run %s: %s\n", tried.c_str(), std::strerror(error));
  return kFailed;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const std::optional<subtasks::ProgramOptions> options = subtasks::ParseOptions(argc, argv, error);
  if (!options) {
    std::fprintf(stderr, "subtasks: %s\nTry 'subtasks --help' for more information.\n", error.c_str());
    return kBadUsage;
  }
  if (options->help) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : kFailed;
  }

  // The names, in the order of the list, say whose failure each one is.
  std::vector<std::string> names;
  // Built in step with `names`: position i in both is the same back-end, which is how the report's
  // positions are turned back into names below.
  std::vector<fanout::CoEvaluator> evaluators;
  fanout::CallOptions call;
  // The deadline is fixed once, before the evaluators are built, so setting them up uses part of
  // the timeout. time_point::max() stands for no deadline.
  const std::optional<std::chrono::nanoseconds> timeout = subtasks::EffectiveTimeout(*options);
  const auto deadline =
      timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
#ifdef FANOUT_PROGRAM_HTTP
  // Made only when there are back-ends to query over HTTP. The evaluators keep references to the
  // client, the budget and the stats, so all three live in main, beyond the fan-out call.
  std::optional<fanout::http::Client> client;
  // Hedges and retries of every back-end share one budget.
  fanout::health::RetryBudget budget;
  std::deque<subtasks::BackendStats> stats;  // one per --backend, at stable addresses
#endif
  if (options->backends.empty()) {
    // Both lists must keep the same order.
    names = {"google", "yahoo", "bing"};
    evaluators = {google, yahoo, bing};
    if (timeout) call.deadline = deadline;
  } else {
#ifdef FANOUT_PROGRAM_HTTP
#ifndef FANOUT_PROGRAM_JSON
    // Refused before any request is sent, because HttpBackend would otherwise hand back plain
    // text. The automatic mode is let through and gives text in such a build.
    if (options->decode == subtasks::Decode::kJson) {
      std::fprintf(stderr,
                   "subtasks: --decode json needs JSON, which this build leaves out\n"
                   "Try 'subtasks --help' for more information.\n");
      return kBadUsage;
    }
#endif
    try {
      client.emplace();
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "subtasks: cannot make an HTTP client: %s\n", failure.what());
      return kFailed;
    }
    // Each request ends by the deadline itself, with its own reason.
    const subtasks::HttpBackendOptions http{deadline, options->decode, options->time_left_header};
    for (const subtasks::Backend& backend : options->backends) {
      names.push_back(backend.name);
      // The reference is held by every replica's counter and perhaps by the hedge below; adding to
      // the end of a deque leaves it valid, where a growing vector would move the element.
      subtasks::BackendStats& counted = stats.emplace_back();
      std::vector<fanout::CoEvaluator> replicas;
      for (const std::string& url : backend.urls) {
        // Counting is the innermost wrapper, beneath hedging and retries, so each request they
        // cause goes through it. All replicas of a back-end share one set of stats.
        replicas.push_back(subtasks::Counted(subtasks::HttpBackend(*client, url, http), counted));
      }
      fanout::CoEvaluator evaluator;
      // With a single URL there is nothing to hedge with, so --hedge-after has no effect on this
      // back-end.
      if (replicas.size() == 1) {
        evaluator = std::move(replicas.front());
      } else {
        fanout::HedgeOptions hedge{.delay = options->hedge_after.value_or(subtasks::kDefaultHedgeAfter),
                                   .budget = &budget};
        // The percentile comes from this back-end's own latencies, across all its replicas; the
        // fixed delay set above stays in place for use until there are enough samples.
        if (options->hedge_percentile) {
          hedge.latency = &counted.latency;
          hedge.percentile = *options->hedge_percentile;
          hedge.min_samples = subtasks::kHedgePercentileSamples;
        }
        // The closure owns the replicas and the coroutine reads them from it, so it must outlive
        // the task. Only the outcome of the hedged call is passed on.
        evaluator = [replicas = std::move(replicas),
                     hedge](const fanout::Value& data) -> fanout::coro::Task<fanout::Outcome> {
          co_return (co_await fanout::CoHedge(data, replicas, hedge)).outcome;
        };
      }
      if (options->retries > 0) {
        // The attempts include the first one: --retries 2 gives 3. Retrying wraps the hedge, so
        // each attempt may go through the replicas again.
        evaluator = fanout::WithRetries(std::move(evaluator), {.attempts = options->retries + 1, .budget = &budget});
      }
      evaluators.push_back(std::move(evaluator));
    }
#elif defined(FANOUT_PROGRAM_HELPER)
    // Reached again only when the helper could not be run, so the result is a failing exit status.
    return RunHttpHelper(argv);
#else
    std::fprintf(stderr,
                 "subtasks: --backend needs HTTP, which this build leaves out\n"
                 "Try 'subtasks --help' for more information.\n");
    return kBadUsage;
#endif
  }
  const fanout::Value query = fanout::Value::Text(options->query);
  // Blocks until the call is done. `call` has a deadline only for the built-in back-ends; on the
  // HTTP path it keeps its defaults.
  const fanout::Report report = fanout::DivideAndConquer(query, evaluators, call);

  fanout::Value results;
  if (options->by_name) {
    fanout::Map by_name;
    by_name.Reserve(report.out.size());
    // out_from[i] is the list position behind the i-th answer: if yahoo answers first, out_from[0]
    // is 1 and names[1] labels it.
    for (std::size_t i = 0; i < report.out.size(); ++i) by_name.Append(names[report.out_from[i]], report.out[i]);
    results = fanout::Value::FromMap(std::move(by_name));
  } else {
    results = fanout::Value::FromList(report.out);
  }
  // A failed write does not end the run here: the back-ends' failures and the stats are still
  // reported.
  int status = 0;
  if (const int write_error = WriteResults(results)) {
    std::fprintf(stderr, "subtasks: cannot write the results: %s\n", std::strerror(write_error));
    status = kFailed;
  }
  // One failed back-end is enough for exit status 1, even when others answered.
  for (std::size_t i = 0; i < report.errs.size(); ++i) {
    std::fprintf(stderr, "subtasks: %s: %s\n", names[report.errs_from[i]].c_str(), report.errs[i].message().c_str());
    status = kFailed;
  }
#ifdef FANOUT_PROGRAM_HTTP
  // The built-in back-ends have names but no stats, so the check for empty keeps stats[i] within
  // range. Otherwise both hold one entry per back-end.
  if (options->stats && !stats.empty()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::fprintf(stderr, "subtasks: stats: %s\n", subtasks::StatsLine(names[i], stats[i]).c_str());
    }
  }
#endif
  return status;
}
