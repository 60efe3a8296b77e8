#pragma once

// A real HTTP server for tests: nginx with its echo module, started on a
// free loopback port in a directory of its own and stopped again when the
// object goes; NginxSuite shares one among a suite's tests. The build passes where nginx and the module are
// (FANOUT_TEST_NGINX, FANOUT_TEST_NGINX_ECHO_MODULE), and openssl (FANOUT_TEST_OPENSSL).
//
// Paths it serves:
//   /hello        200 "hello"              /error   500 "broken"
//   /missing      404                      /slow    "slow\n" after 100 ms
//   /late         "late\n" after a minute   /slower  "slower\n" after 300 ms
//   /connection   the connection's serial number (tells reuse apart)
//   /chunked      "first,second", chunked  /echo    the request body back
//   /query?q=X    X as sent                /big.bin 10 MiB of 'b'
//   /header       the request's X-Probe    /method  the request's method
//   /agent        the request's User-Agent
//   /redirect     302 to /hello            /loop    302 to itself
//   /elsewhere?host=H  302 to /slower on host H
//   /gzipped      "zipped " 64 times, gzip-encoded when asked
//   /protocol     the request's protocol ("HTTP/1.1", "HTTP/2.0")
// It serves the same over TLS (https_url: a certificate for localhost and
// 127.0.0.1 made for the run, certificate_file()) and over HTTP/2 with prior
// knowledge on a plain port (h2c_url).

#include <fcntl.h>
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
    MakeCertificate();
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
  // The same server by a name that resolves to 127.0.0.1.
  std::string named_url(const std::string& path, const std::string& host = "localhost") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  std::string https_url(const std::string& path) const {
    return "https://localhost:" + std::to_string(tls_port_) + path;
  }
  std::string h2c_url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(h2c_port_) + path; }
  std::string certificate_file() const { return (directory_ / "cert.pem").string(); }
  // How many requests /counted-error (which answers 500) and /counted-slow
  // (which answers after 200 ms) have had, by the server's own log: nginx
  // logs a request when it ends, a cancelled one too.
  std::size_t counted_requests() const {
    std::ifstream log(directory_ / "counted.log");
    std::size_t lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
  }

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

  void MakeCertificate() {
    const std::string key = (directory_ / "key.pem").string();
    const std::string cert = (directory_ / "cert.pem").string();
    const char* argv[] = {FANOUT_TEST_OPENSSL,
                          "req",
                          "-x509",
                          "-newkey",
                          "rsa:2048",
                          "-nodes",
                          "-keyout",
                          key.c_str(),
                          "-out",
                          cert.c_str(),
                          "-days",
                          "2",
                          "-subj",
                          "/CN=localhost",
                          "-addext",
                          "subjectAltName=DNS:localhost,IP:127.0.0.1",
                          nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, FANOUT_TEST_OPENSSL, &quiet, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&quiet);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("openssl could not make a test certificate");
  }

  void Start(std::uint16_t port) {
    const std::uint16_t tls_port = FreePort();
    const std::uint16_t h2c_port = FreePort();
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
           << "  server {\n    listen 127.0.0.1:" << port << " backlog=8192;\n"
           << "    listen 127.0.0.1:" << tls_port << " ssl http2;\n    listen 127.0.0.1:" << h2c_port << " http2;\n"
           << "    ssl_certificate " << dir << "/cert.pem;\n    ssl_certificate_key " << dir << "/key.pem;\n"
           << "    root " << dir << "/www;\n"
           << "    location = /hello { return 200 \"hello\"; }\n"
           << "    location = /error { return 500 \"broken\"; }\n"
           << "    location = /slow { echo_sleep 0.1; echo \"slow\"; }\n"
           << "    location = /slower { echo_sleep 0.3; echo \"slower\"; }\n"
           << "    location = /late { echo_sleep 60; echo \"late\"; }\n"
           << "    location = /connection { return 200 \"$connection\"; }\n"
           << "    location = /chunked { echo -n \"first,\"; echo_flush; echo_sleep 0.01; echo -n \"second\"; }\n"
           << "    location = /echo { echo_read_request_body; echo -n $request_body; }\n"
           << "    location = /query { return 200 \"$arg_q\"; }\n"
           << "    location = /header { return 200 \"$http_x_probe\"; }\n"
           << "    location = /method { return 200 \"$request_method\"; }\n"
           << "    location = /agent { return 200 \"$http_user_agent\"; }\n"
           << "    location = /protocol { return 200 \"$server_protocol\"; }\n"
           << "    location = /redirect { return 302 /hello; }\n"
           << "    location = /loop { return 302 /loop; }\n"
           << "    location = /elsewhere { return 302 http://$arg_host:$server_port/slower; }\n"
           << "    location = /gzipped { gzip on; gzip_types text/plain; gzip_min_length 1; default_type text/plain;\n"
           << "      return 200 \"" << Repeat("zipped ", 64) << "\"; }\n"
           << "    location = /json { default_type application/json;\n"
           << "      return 200 '{\"query\": \"$arg_q\", \"hits\": [{\"title\": \"fan-in\", \"score\": 0.9}]}'; }\n"
           << "    location = /problem { default_type 'application/problem+json; charset=utf-8';\n"
           << "      return 200 '{\"ok\": true}'; }\n"
           << "    location = /tail-fast { echo_sleep 0.01; echo \"fast\"; }\n"
           << "    location = /tail-slow { echo_sleep 0.5; echo \"slow\"; }\n"
           << "    location = /counted-error { access_log " << dir << "/counted.log; return 500 \"broken\"; }\n"
           << "    location = /counted-slow { access_log " << dir << "/counted.log; echo_sleep 0.2; echo \"slow\"; }\n"
           << "    location = /bad-json { default_type application/json; return 200 '{\"a\": 01}'; }\n"
           << "    location = /json-as-text { default_type text/plain; return 200 '[1, 2]'; }\n"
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
      if (Accepts(port) && Accepts(tls_port) && Accepts(h2c_port)) {
        pid_ = pid;
        port_ = port;
        tls_port_ = tls_port;
        h2c_port_ = h2c_port;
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
  std::uint16_t tls_port_ = 0;
  std::uint16_t h2c_port_ = 0;

  static std::string Repeat(const std::string& text, int times) {
    std::string repeated;
    for (int i = 0; i < times; ++i) repeated += text;
    return repeated;
  }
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
