// Sends the query "Query" to the search back-ends at once and prints the
// value dump of their answers. Failures of back-ends go to standard error,
// one line each; the exit status says whether everything went through.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "fanout/subtasks/co_divide_and_conquer.hpp"
#include "fanout/value/dump.hpp"
#include "search_backends.hpp"

namespace {

constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

constexpr std::string_view kUsage =
    "usage: subtasks [--help]\n"
    "\n"
    "Sends the query \"Query\" to the search back-ends google, yahoo and bing at\n"
    "once and prints the value dump of their answers on standard output.\n"
    "A back-end that fails is named on standard error, and the exit status is\n"
    "then 1; it is also 1 when the answers cannot be written.\n";

// Writes the dump of `results` to standard output; returns 0 or the errno of
// the first write or flush that failed.
int WriteResults(const fanout::List& results) {
  int error = 0;
  fanout::DumpTo(fanout::Value::FromList(results), [&error](std::string_view piece) {
    if (error == 0 && std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size()) error = errno ? errno : EIO;
  });
  errno = 0;
  if (std::fflush(stdout) != 0 && error == 0) error = errno ? errno : EIO;
  return error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : kFailed;
    }
    std::fprintf(stderr, "subtasks: unexpected argument '%s'\n%.*s", argv[1], static_cast<int>(kUsage.size()),
                 kUsage.data());
    return kBadUsage;
  }

  // The names, in the order of the list, say whose failure each one is.
  static constexpr const char* kNames[] = {"google", "yahoo", "bing"};
  const std::vector<fanout::CoEvaluator> evaluators{google, yahoo, bing};
  const fanout::Value query = fanout::Value::Text("Query");
  const fanout::Report report = fanout::DivideAndConquerReport(query, evaluators);

  int status = 0;
  if (const int error = WriteResults(report.out)) {
    std::fprintf(stderr, "subtasks: cannot write the results: %s\n", std::strerror(error));
    status = kFailed;
  }
  for (std::size_t i = 0; i < report.errs.size(); ++i) {
    std::fprintf(stderr, "subtasks: %s: %s\n", kNames[report.errs_from[i]], report.errs[i].message().c_str());
    status = kFailed;
  }
  return status;
}
