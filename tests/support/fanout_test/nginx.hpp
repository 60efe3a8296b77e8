#pragma once

// A real HTTP server for tests: nginx with its echo module, started on a
// free loopback port in a directory of its own and stopped again when the
// object goes; NginxSuite shares one among a suite's tests. The build passes where nginx and the module are
// (FANOUT_TEST_NGINX, FANOUT_TEST_NGINX_ECHO_MODULE).
//
// Paths it serves:
//   /hello        200 "hello"              /error   500 "broken"
//   /missing      404                      /slow    "slow\n" after 100 ms
//   /late         "late\n" after a minute
//   /connection   the connection's serial number (tells reuse apart)
//   /chunked      "first,second", chunked  /echo    the request body back
//   /query?q=X    X as sent                /big.bin 10 MiB of 'b'

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace fanout_test {

class NginxServer {
 public:
  static constexpr std::size_t kBigBytes = std::size_t(10) << 20;

  NginxServer() {
    char pattern[] = "/tmp/fanout-nginx-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    std::filesystem::create_directories(directory_ / "www");
    std::ofstream(directory_ / "www" / "big.bin", std::ios::binary) << std::string(kBigBytes, 'b');
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) Start(FreePort());
    if (pid_ <= 0) throw std::runtime_error("nginx did not start; see " + (directory_ / "error.log").string());
  }
  ~NginxServer() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  static std::uint16_t FreePort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
  }

  static bool Accepts(std::uint16_t port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return connected;
  }

  void Start(std::uint16_t port) {
    const std::string dir = directory_.string();
    std::ofstream config(directory_ / "nginx.conf");
    config << "load_module " FANOUT_TEST_NGINX_ECHO_MODULE ";\n"
           << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
           << "worker_rlimit_nofile 40000;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
           << "events { worker_connections 30000; }\n"
           << "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
           << "  client_body_buffer_size 1m;\n  client_max_body_size 16m;\n"
           << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
           << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
           << "  scgi_temp_path " << dir << "/scgi;\n"
           << "  server {\n    listen 127.0.0.1:" << port << " backlog=8192;\n    root " << dir << "/www;\n"
           << "    location = /hello { return 200 \"hello\"; }\n"
           << "    location = /error { return 500 \"broken\"; }\n"
           << "    location = /slow { echo_sleep 0.1; echo \"slow\"; }\n"
           << "    location = /late { echo_sleep 60; echo \"late\"; }\n"
           << "    location = /connection { return 200 \"$connection\"; }\n"
           << "    location = /chunked { echo -n \"first,\"; echo_flush; echo_sleep 0.01; echo -n \"second\"; }\n"
           << "    location = /echo { echo_read_request_body; echo -n $request_body; }\n"
           << "    location = /query { return 200 \"$arg_q\"; }\n"
           << "  }\n}\n";
    config.close();
    const std::string config_path = dir + "/nginx.conf";
    const std::string error_log = dir + "/error.log";
    const char* argv[] = {FANOUT_TEST_NGINX,   "-p", dir.c_str(),       "-c",
                          config_path.c_str(), "-e", error_log.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, FANOUT_TEST_NGINX, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
    // Bounded: five seconds for it to listen.
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return;  // exited: the port was taken, perhaps
      if (Accepts(port)) {
        pid_ = pid;
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::filesystem::path directory_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A suite whose tests share one nginx, started before its first test and
// stopped after its last.
class NginxSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new NginxServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static const NginxServer& server() { return *server_; }

 private:
  static inline NginxServer* server_ = nullptr;
};

}  // namespace fanout_test
