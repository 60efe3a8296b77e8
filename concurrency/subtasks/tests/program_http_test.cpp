// The program against real back-ends: nginx, started by the test, and the
// options that choose them, end to end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fanout/value/dump.hpp"
#include "fanout_test/nginx.hpp"
#include "program_options.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
  Clock::duration took{};
};

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs `executable` (the program, or what starts it) with `arguments`.
ProgramRun RunCommand(const char* executable, const std::vector<std::string>& arguments) {
  std::vector<char*> argv{const_cast<char*>(executable)};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  char out_path[] = "/tmp/fanout-program-out-XXXXXX";
  char err_path[] = "/tmp/fanout-program-err-XXXXXX";
  const int out_fd = mkstemp(out_path);
  const int err_fd = mkstemp(err_path);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  ProgramRun run;
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, executable, &actions, nullptr, argv.data(), nullptr) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  run.took = Clock::now() - start;
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  unlink(out_path);
  unlink(err_path);
  return run;
}

ProgramRun RunProgram(const std::vector<std::string>& arguments) {
  return RunCommand(FANOUT_TEST_PROGRAM, arguments);
}

// `text` split into its lines, without their newlines.
std::vector<std::string> Lines(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The dump the program prints for `texts` taken from `room` back-ends.
std::string DumpOfTexts(const std::vector<std::string>& texts, std::size_t room) {
  fanout::List list = fanout::List::WithRoom(room);
  for (const std::string& text : texts) list.Append(fanout::Value::Text(text));
  std::string dump;
  fanout::DumpTo(fanout::Value::FromList(std::move(list)), [&dump](std::string_view piece) { dump += piece; });
  return dump;
}

class ProgramHttpTest : public fanout_test::NginxSuite {
 protected:
  static std::string Url(const std::string& path) { return server().url(path); }
};

TEST_F(ProgramHttpTest, PrintsTheBodiesInTheOrderTakenWithTheQueryEncoded) {
  const ProgramRun run = RunProgram({"--backend", "quick=" + Url("/query?q={query}"), "--backend=slow=" + Url("/slow"),
                                     "--query", "x y&z", "--timeout", "20s"});
  EXPECT_EQ(run.status, 0) << run.err;
  // nginx gives back the query as it was sent: encoded.
  EXPECT_EQ(run.out, DumpOfTexts({"x%20y%26z", "slow\n"}, 2));
  EXPECT_EQ(run.err, "");
}

TEST_F(ProgramHttpTest, EveryFailingBackEndGetsOneLineNamingItAndWhy) {
  const ProgramRun run =
      RunProgram({"--backend", "ok=" + Url("/hello"), "--backend", "missing=" + Url("/missing"), "--backend",
                  "broken=" + Url("/error"), "--backend", "nobody=http://127.0.0.1:1/", "--timeout", "20s"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, DumpOfTexts({"hello"}, 4));
  const std::vector<std::string> failures = Lines(run.err);
  ASSERT_EQ(failures.size(), 3u) << run.err;
  auto line_for = [&](const std::string& name) {
    for (const std::string& line : failures) {
      if (line.starts_with("subtasks: " + name + ": ")) return line;
    }
    return std::string();
  };
  EXPECT_NE(line_for("missing").find("HTTP status 404"), std::string::npos) << run.err;
  EXPECT_NE(line_for("broken").find("HTTP status 500"), std::string::npos) << run.err;
  EXPECT_NE(line_for("nobody"), "") << run.err;
}

// "localhost" curl answers itself; a name in /etc/hosts runs the lookup.
// This name is bound into a mount namespace of the program's own.
constexpr const char* kTestHostName = "fanout-backend.test";

// The program run with `arguments` where /etc/hosts also names
// kTestHostName; needs root, for the mount namespace.
ProgramRun RunProgramWithTestHostName(const std::vector<std::string>& arguments) {
  char hosts[] = "/tmp/fanout-hosts-XXXXXX";
  const int fd = mkstemp(hosts);
  if (fd < 0) return ProgramRun{-1, "", "mkstemp failed", {}};
  close(fd);
  std::ofstream(hosts) << ReadFile("/etc/hosts") << "\n127.0.0.1 " << kTestHostName << "\n";
  std::vector<std::string> command = {
      "--mount", "--propagation",    "private", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
      hosts,     FANOUT_TEST_PROGRAM};
  command.insert(command.end(), arguments.begin(), arguments.end());
  ProgramRun run = RunCommand("unshare", command);
  unlink(hosts);
  return run;
}

TEST_F(ProgramHttpTest, BackEndsByHostNameAnswerAsSoonAsTheyDo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to bind a test /etc/hosts in a mount namespace";
  const ProgramRun run =
      RunProgramWithTestHostName({"--backend", "named=" + server().named_url("/slower", kTestHostName), "--backend",
                                  "local=" + server().named_url("/slow"), "--timeout", "5s"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, DumpOfTexts({"slow\n", "slower\n"}, 2));
  EXPECT_LT(run.took, 4s) << "the slower back-end answers at 300 ms";
}

// Replicas named by host: the one that never answers is hedged after 50 ms,
// and the hedge tells its server, by name, the milliseconds it has left.
TEST_F(ProgramHttpTest, ReplicasByHostNameAreHedgedAndToldTheirTimeLeft) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to bind a test /etc/hosts in a mount namespace";
  const ProgramRun run = RunProgramWithTestHostName(
      {"--backend",
       "named=" + server().named_url("/late", kTestHostName) + "," + server().named_url("/header", kTestHostName),
       "--hedge-after", "50ms", "--time-left-header", "X-Probe", "--timeout", "5s", "--decode", "text"});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string shown = "(string) (len=4) \"";
  const std::size_t at = run.out.find(shown);
  ASSERT_NE(at, std::string::npos) << run.out;
  const int ms = std::stoi(run.out.substr(at + shown.size(), 4));
  EXPECT_GT(ms, 4000) << run.out;
  EXPECT_LE(ms, 4990) << run.out;
  EXPECT_LT(run.took, 4s);
}

TEST_F(ProgramHttpTest, ATimeoutEndsTheFanOutWithTheLateOnesNamed) {
  const ProgramRun run =
      RunProgram({"--backend", "late=" + Url("/late"), "--backend", "ok=" + Url("/hello"), "--timeout", "1500ms"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, DumpOfTexts({"hello"}, 2));
  EXPECT_TRUE(run.err.starts_with("subtasks: late: ")) << run.err;
  EXPECT_NE(run.err.find("out of time"), std::string::npos) << run.err;
  EXPECT_GE(run.took, 1500ms);
  EXPECT_LT(run.took, 5s);
}

TEST_F(ProgramHttpTest, JsonAnswersAreDecodedAndShownByName) {
  const ProgramRun run =
      RunProgram({"--backend", "search=" + Url("/json?q={query}"), "--backend", "plain=" + Url("/json-as-text"),
                  "--backend", "problem=" + Url("/problem"), "--query", "fan", "--by-name"});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string search =
      " (string) (len=6) \"search\": (map[string]interface {}) (len=2) {\n"
      "  (string) (len=5) \"query\": (string) (len=3) \"fan\",\n"
      "  (string) (len=4) \"hits\": ([]interface {}) (len=1 cap=1) {\n"
      "   (map[string]interface {}) (len=2) {\n"
      "    (string) (len=5) \"title\": (string) (len=6) \"fan-in\",\n"
      "    (string) (len=5) \"score\": (float64) 0.9\n"
      "   }\n"
      "  }\n"
      " }";
  const std::string plain = " (string) (len=5) \"plain\": (string) (len=6) \"[1, 2]\"";
  const std::string problem =
      " (string) (len=7) \"problem\": (map[string]interface {}) (len=1) {\n"
      "  (string) (len=2) \"ok\": (bool) true\n"
      " }";
  // One map, in the order the answers came, which the test cannot know.
  ASSERT_TRUE(run.out.starts_with("(map[string]interface {}) (len=3) {\n")) << run.out;
  EXPECT_TRUE(run.out.ends_with("\n}\n")) << run.out;
  for (const std::string* entry : {&search, &plain, &problem}) {
    EXPECT_NE(run.out.find(*entry), std::string::npos) << *entry << "\nin\n" << run.out;
  }
}

TEST_F(ProgramHttpTest, DecodeModesOverrideTheContentType) {
  const ProgramRun json = RunProgram({"--backend", "a=" + Url("/json-as-text"), "--decode", "json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "([]interface {}) (len=1 cap=1) {\n ([]interface {}) (len=2 cap=2) {\n  (int64) 1,\n  (int64) 2\n }\n}\n");
  const ProgramRun text = RunProgram({"--backend", "a=" + Url("/problem"), "--decode", "text"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, DumpOfTexts({"{\"ok\": true}"}, 1));
}

TEST_F(ProgramHttpTest, InvalidJsonFailsThatBackEndAndTheOthersStillPrint) {
  const std::string bad = Url("/bad-json");
  const ProgramRun run = RunProgram({"--backend", "bad=" + bad, "--backend", "ok=" + Url("/hello")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, DumpOfTexts({"hello"}, 2));
  EXPECT_EQ(run.err, "subtasks: bad: " + bad + ": invalid JSON at byte 6: leading zero in a number\n");
}

TEST_F(ProgramHttpTest, BackEndsHaveATenSecondDeadlineUnlessTimeoutSaysOtherwise) {
  const ProgramRun run = RunProgram({"--backend", "late=" + Url("/late")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("out of time"), std::string::npos) << run.err;
  EXPECT_GE(run.took, 10s);
  EXPECT_LT(run.took, 20s);
  // "none" waits for ever: here, until the answer, which comes at once.
  const ProgramRun none = RunProgram({"--backend", "ok=" + Url("/hello"), "--timeout", "none"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, DumpOfTexts({"hello"}, 1));
}

TEST_F(ProgramHttpTest, EachRequestSaysHowLongItHasLeft) {
  const ProgramRun run =
      RunProgram({"--backend", "url=" + Url("/query?q={timeout_ms}"), "--backend", "header=" + Url("/header"),
                  "--time-left-header", "X-Probe", "--timeout", "5s", "--by-name", "--decode", "text"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Each body is the milliseconds it was told: under 5 s, less the margin,
  // and not long before.
  for (const char* name : {"\"url\": (string) (len=4) \"", "\"header\": (string) (len=4) \""}) {
    const std::size_t at = run.out.find(name);
    ASSERT_NE(at, std::string::npos) << run.out;
    const int ms = std::stoi(run.out.substr(at + std::string(name).size(), 4));
    EXPECT_GT(ms, 4000) << run.out;
    EXPECT_LE(ms, 4990) << run.out;
  }
}

TEST_F(ProgramHttpTest, ReplicasAreHedgedRetriesRetryAndStatsCountEveryRequest) {
  const ProgramRun run =
      RunProgram({"--backend", "hedged=" + Url("/late") + "," + Url("/hello"), "--backend", "broken=" + Url("/error"),
                  "--retries", "2", "--hedge-after", "100ms", "--timeout", "5s", "--stats"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, DumpOfTexts({"hello"}, 2));
  const std::vector<std::string> err = Lines(run.err);
  ASSERT_EQ(err.size(), 3u) << run.err;
  EXPECT_TRUE(err[0].starts_with("subtasks: broken: attempt 1: ")) << err[0];
  EXPECT_NE(err[0].find("attempt 3: "), std::string::npos) << err[0];
  // The hedge asked both replicas; the broken back-end was asked three times.
  EXPECT_TRUE(err[1].starts_with("subtasks: stats: hedged: 2 attempts, 0 failed, latency p50 ")) << err[1];
  EXPECT_TRUE(err[2].starts_with("subtasks: stats: broken: 3 attempts, 3 failed, latency p50 ")) << err[2];
}

// A percentile hedge with no latencies yet hedges after the default delay:
// the slow replica is left behind, well before the deadline.
TEST_F(ProgramHttpTest, APercentileHedgeWithoutSamplesHedgesAfterTheDefault) {
  const ProgramRun run = RunProgram({"--backend", "hedged=" + Url("/late") + "," + Url("/hello"), "--hedge-after",
                                     "p95", "--timeout", "20s", "--stats"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, DumpOfTexts({"hello"}, 1));
  EXPECT_LT(run.took, 10s);
  EXPECT_TRUE(run.err.starts_with("subtasks: stats: hedged: 2 attempts, 0 failed")) << run.err;
}

// Retries within the budget, as the server counts them. One back-end that
// fails every request, allowed two retries, makes three: the budget's floor
// (ten extra requests a second) lets both through. Eight such back-ends
// would make 24 without a budget; the budget allows the eight first
// requests, a fifth of that in retries, and the floor's ten.
TEST_F(ProgramHttpTest, TheServerSeesNoMoreRetriesThanTheBudgetAllows) {
  const std::size_t before = server().counted_requests();
  const ProgramRun run = RunProgram({"--backend", "a=" + Url("/counted-error"), "--retries", "2", "--timeout", "5s"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(server().counted_requests() - before, 3u) << run.err;  // the first and two retries
  std::vector<std::string> arguments;
  for (int i = 0; i < 8; ++i) {
    arguments.push_back("--backend");
    arguments.push_back("b" + std::to_string(i) + "=" + Url("/counted-error"));
  }
  for (const char* more : {"--retries", "2", "--timeout", "5s"}) arguments.push_back(more);
  const std::size_t middle = server().counted_requests();
  const ProgramRun many = RunProgram(arguments);
  EXPECT_EQ(many.status, 1);
  // Eight first requests earn 1.6 retries; the floor adds ten a second:
  // at most 8 + 1 + 10 within the run, against 24 without a budget.
  const std::size_t seen = server().counted_requests() - middle;
  EXPECT_GE(seen, 8u);
  EXPECT_LE(seen, 19u) << many.err;
}

// Hedges within the budget, as the server counts them: forty back-ends of
// two slow replicas each, hedged after 10 ms, would send 80 requests
// without a budget. The budget lets through the 40 first ones, a fifth of
// them as hedges (8), the ten its floor has saved, and what the floor adds
// while the run lasts (ten a second).
TEST_F(ProgramHttpTest, TheServerSeesNoMoreHedgesThanTheBudgetAllows) {
  std::vector<std::string> arguments;
  for (int i = 0; i < 40; ++i) {
    arguments.push_back("--backend");
    arguments.push_back("h" + std::to_string(i) + "=" + Url("/counted-slow") + "," + Url("/counted-slow"));
  }
  for (const char* more : {"--hedge-after", "10ms", "--timeout", "10s"}) arguments.push_back(more);
  const std::size_t before = server().counted_requests();
  const ProgramRun run = RunProgram(arguments);
  EXPECT_EQ(run.status, 0) << run.err;
  // A cancelled hedge is logged when nginx ends it, after its 200 ms: wait
  // until the count has settled, or at most ten seconds.
  std::size_t seen = server().counted_requests() - before;
  for (const auto give_up = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(500ms);
    const std::size_t now = server().counted_requests() - before;
    if (now == seen && now >= 40) break;
    seen = now;
  }
  EXPECT_GE(seen, 40u + 8u);
  const auto floor_while_running = static_cast<std::size_t>(10 * std::chrono::duration<double>(run.took).count()) + 1;
  EXPECT_LE(seen, 40u + 8u + 10u + floor_while_running) << run.err;
  EXPECT_LT(seen, 80u);
}

// A file of the program's in /proc ("maps", "status") after a second of
// running with `arguments`.
std::string ProcFileWhileRunning(const std::vector<std::string>& arguments, const std::string& file) {
  std::vector<char*> argv{const_cast<char*>(FANOUT_TEST_PROGRAM)};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  std::string read;
  if (posix_spawn(&pid, FANOUT_TEST_PROGRAM, &actions, nullptr, argv.data(), nullptr) == 0) {
    std::this_thread::sleep_for(1s);
    read = ReadFile("/proc/" + std::to_string(pid) + "/" + file);
    waitpid(pid, nullptr, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  return read;
}

#ifdef FANOUT_TEST_PROGRAM_HELPER
// The program is static and hands --backend to its helper: a copy of the
// program alone says which helper it looked for and where, and fails.
TEST(ProgramTest, WithoutItsHelperBackEndsFailClearly) {
  char directory[] = "/tmp/fanout-lone-program-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string copy = std::string(directory) + "/subtasks";
  const ProgramRun copied = RunCommand("cp", {FANOUT_TEST_PROGRAM, copy});
  ASSERT_EQ(copied.status, 0) << copied.err;
  const ProgramRun run = RunCommand(copy.c_str(), {"--backend", "a=http://127.0.0.1:9/"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("subtasks: --backend: cannot run " + std::string(directory) + "/" +
                                  FANOUT_TEST_PROGRAM_HELPER + " or "))
      << run.err;
  EXPECT_NE(run.err.find("No such file or directory"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  // Without --backend it needs no helper.
  EXPECT_EQ(RunCommand(copy.c_str(), {"--help"}).status, 0);
  unlink(copy.c_str());
  rmdir(directory);
}
#endif

TEST_F(ProgramHttpTest, LibcurlIsLoadedOnlyForBackEnds) {
  const std::string built_in = ProcFileWhileRunning({}, "maps");
  ASSERT_NE(built_in.find("subtasks"), std::string::npos) << "the program did not run";
  EXPECT_EQ(built_in.find("libcurl"), std::string::npos) << "the built-in back-ends loaded libcurl";
  const std::string with_backend =
      ProcFileWhileRunning({"--backend", "late=" + Url("/late"), "--timeout", "2s"}, "maps");
  EXPECT_NE(with_backend.find("libcurl"), std::string::npos) << "a --backend run has no libcurl mapped";
}

// The built-in back-ends sleep on the runtime's timers: while they wait,
// the program holds its main thread and one or two workers, whatever the
// machine's number of processors. A sanitized build, several times slower,
// may take longer than the while the main thread runs a small batch alone,
// and so also wake a worker for each of the other two back-ends.
TEST(ProgramTest, TheBuiltInRunWaitsOnOneOrTwoWorkers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kMostThreads = 5;
#else
  constexpr int kMostThreads = 3;
#endif
  const std::string status = ProcFileWhileRunning({}, "status");
  const std::size_t at = status.find("\nThreads:");
  ASSERT_NE(at, std::string::npos) << "the program did not run";
  const int threads = std::stoi(status.substr(at + 9));
  EXPECT_GE(threads, 2);
  EXPECT_LE(threads, kMostThreads);
}

// Without libcurl, --backend fails with a clear reason, and the rest runs.
TEST_F(ProgramHttpTest, WithoutLibcurlBackEndsFailClearly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to hide libcurl in a mount namespace";
  char hidden[] = "/tmp/fanout-no-curl-XXXXXX";
  const int fd = mkstemp(hidden);
  ASSERT_GE(fd, 0);
  close(fd);
  // Every libcurl.so.4 the loader could find becomes an empty file.
  const ProgramRun run =
      RunCommand("unshare", {"--mount", "--propagation", "private", "sh", "-c",
                             "for f in /usr/lib/x86_64-linux-gnu/libcurl.so* /lib/x86_64-linux-gnu/libcurl.so*; do "
                             "[ -e \"$f\" ] && mount --bind \"$0\" \"$f\"; done; exec \"$@\"",
                             hidden, FANOUT_TEST_PROGRAM, "--backend", "a=" + Url("/hello")});
  unlink(hidden);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("subtasks: cannot make an HTTP client: fanout::http: cannot load libcurl: "))
      << run.err;
  const ProgramRun help = RunProgram({"--help"});
  EXPECT_EQ(help.status, 0);
}

TEST(ProgramOptionsTest, CredentialsInAUrlAreNeverShown) {
  const ProgramRun run = RunProgram({"--backend", "secret=http://alice:s3cret@127.0.0.1:1/", "--timeout", "20s"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("***"), std::string::npos) << run.err;
}

TEST(ProgramOptionsTest, ABadOptionIsNamedOnOneLineWithExitStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--timeout", "0"},
      {"--timeout", "abc"},
      {"--timeout", "5"},
      {"--timeout=-1s"},
      {"--backend", "noequals"},
      {"--backend", "=http://127.0.0.1/"},
      {"--backend", "x=ftp://127.0.0.1/"},
      {"--backend", "a=http://127.0.0.1/", "--backend", "a=http://127.0.0.1/other"},
      {"--query"},
      {"--decode", "xml"},
      {"--decode"},
      {"--retries", "-1"},
      {"--retries", "x"},
      {"--hedge-after", "soon"},
      {"--hedge-after", "p100"},
      {"--hedge-after", "p"},
      {"--time-left-header", "Bad Name"},
      {"--bogus"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    const ProgramRun run = RunProgram(arguments);
    EXPECT_EQ(run.status, 2) << arguments[0];
    EXPECT_EQ(run.out, "") << arguments[0];
    EXPECT_TRUE(run.err.starts_with("subtasks: ")) << run.err;
    EXPECT_TRUE(run.err.ends_with("\nTry 'subtasks --help' for more information.\n")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
  }
}

TEST(ProgramOptionsTest, HelpDescribesEveryOption) {
  const ProgramRun run = RunProgram({"--help"});
  EXPECT_EQ(run.status, 0);
  for (const char* option : {"--backend NAME=URL", "--query TEXT", "--timeout DURATION", "{query}", "--decode MODE",
                             "--by-name", "10s by default with --backend", "none"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
}

TEST(ProgramOptionsTest, TheBuiltInBackEndsTakeTheQueryAndTheTimeout) {
  const ProgramRun late = RunProgram({"--query", "ignored", "--timeout", "100ms"});
  EXPECT_EQ(late.status, 1);
  EXPECT_EQ(late.out, DumpOfTexts({}, 3));
  EXPECT_NE(late.err.find("subtasks: google: deadline exceeded"), std::string::npos) << late.err;
  EXPECT_LT(late.took, 2s);
  const ProgramRun answered = RunProgram({"--query", "hello"});
  EXPECT_EQ(answered.status, 0);
  EXPECT_EQ(answered.out, DumpOfTexts({"hello", "hello", "hello"}, 3));
}

TEST(DurationTest, ParsesANumberAndAUnitOrAPercentile) {
  using subtasks::ParseDuration;
  EXPECT_EQ(ParseDuration("2s"), std::chrono::seconds(2));
  EXPECT_EQ(ParseDuration("500ms"), std::chrono::milliseconds(500));
  EXPECT_EQ(ParseDuration("1.5s"), std::chrono::milliseconds(1500));
  EXPECT_EQ(ParseDuration("250us"), std::chrono::microseconds(250));
  EXPECT_EQ(ParseDuration("2m"), std::chrono::minutes(2));
  EXPECT_EQ(ParseDuration("1h"), std::chrono::hours(1));
  for (const char* bad : {"", "s", "5", "0s", "-1s", "1..5s", "1e3s", "3 s", "1sec", "1000000h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
  using subtasks::ParsePercentile;
  EXPECT_EQ(ParsePercentile("p95"), 0.95);
  EXPECT_DOUBLE_EQ(ParsePercentile("p99.9").value_or(0), 0.999);
  EXPECT_EQ(ParsePercentile("p50"), 0.5);
  for (const char* bad : {"p", "p0", "p100", "p-5", "95", "p9x", "P95", "p1e1"}) {
    EXPECT_FALSE(ParsePercentile(bad).has_value()) << bad;
  }
  EXPECT_EQ(subtasks::FillQuery("http://h/?q={query}&r={query}", "a%20b"), "http://h/?q=a%20b&r=a%20b");
}

}  // namespace
