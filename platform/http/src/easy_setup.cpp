#include "easy_setup.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "client_state.hpp"
#include "curl_api.hpp"
#include "transfer.hpp"

namespace fanout::http::detail {

namespace {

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
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      transfer.response.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return bytes;
}

// Opens the sockets curl connects with: close-on-exec, so that a child the
// application starts does not inherit them, and with the errno kept when
// none can be had.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& transfer = *static_cast<Transfer*>(user);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) {
    transfer.os_errno = errno;
    return CURL_SOCKET_BAD;
  }
  transfer.client->Opened(fd);
  return fd;
}

int OnCloseSocket(void* shard, curl_socket_t fd) {
  return static_cast<ClientState*>(shard)->Close(fd);
}

bool HasLineBreakOrNul(std::string_view text) noexcept {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

[[noreturn]] void Refuse(const Transfer& transfer, const std::string& why) {
  throw Error(Error::Kind::kInvalidRequest, transfer.shown_url + ": " + why);
}

void AddHeaderLine(Transfer& transfer, const std::string& line) {
  curl_slist* longer = Curl().slist_append(transfer.header_list, line.c_str());
  if (longer == nullptr) throw std::bad_alloc();
  transfer.header_list = longer;
}

// "Name: value", "Name:" (curl's own header left out) or "Name;" (sent
// with no value), as curl takes them.
void AddHeaderText(Transfer& transfer, const std::string& line) {
  const std::size_t end = line.find_first_of(":;");
  if (end == std::string::npos || !IsToken(std::string_view(line).substr(0, end)))
    Refuse(transfer, "the request header \"" + line.substr(0, line.find_first_of("\r\n")) + "\" has no valid name");
  if (HasLineBreakOrNul(line))
    Refuse(transfer, "the request header " + line.substr(0, end) + " holds a line break or a NUL");
  AddHeaderLine(transfer, line);
}

void AddHeader(Transfer& transfer, const Header& header) {
  if (!IsToken(header.name)) Refuse(transfer, "\"" + header.name + "\" is not a valid header name");
  if (HasLineBreakOrNul(header.value))
    Refuse(transfer, "the value of the request header " + header.name + " holds a line break or a NUL");
  AddHeaderLine(transfer, header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
}

}  // namespace

bool IsToken(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool alphanumeric =
        (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9');
    if (!alphanumeric && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

void SetUpEasy(Transfer& t, ClientState& shard, std::string_view method, std::string body,
               const RequestOptions& options) {
  if (!IsToken(method)) Refuse(t, "\"" + std::string(method) + "\" is not a valid method");
  for (const Header& header : options.header_fields) AddHeader(t, header);
  for (const std::string& header : options.headers) AddHeaderText(t, header);

  t.easy = Curl().easy_init();
  if (t.easy == nullptr) throw std::bad_alloc();
  CURL* easy = t.easy;
  Curl().easy_setopt(easy, CURLOPT_URL, t.url.c_str());
  Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  Curl().easy_setopt(easy, CURLOPT_MAXREDIRS, options.max_redirects);
  Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);  // never touch signal dispositions
  Curl().easy_setopt(easy, CURLOPT_PRIVATE, &t);
  Curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error);
  Curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  Curl().easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  Curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  Curl().easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  Curl().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  Curl().easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  Curl().easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  Curl().easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &shard);
  if (options.connect_timeout.count() > 0)
    Curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));

  const ClientOptions& common = *shard.options;
  Curl().easy_setopt(easy, CURLOPT_USERAGENT, common.user_agent.c_str());
  if (common.decompress) Curl().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // all that curl decodes
  switch (common.http_version) {
    case HttpVersion::kDefault: break;
    case HttpVersion::kHttp1_1: Curl().easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1); break;
    case HttpVersion::kHttp2PriorKnowledge:
      Curl().easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
      break;
  }
  if (common.proxy) Curl().easy_setopt(easy, CURLOPT_PROXY, common.proxy->c_str());
  const TlsOptions& tls = common.tls;
  if (!tls.ca_file.empty()) Curl().easy_setopt(easy, CURLOPT_CAINFO, tls.ca_file.c_str());
  if (!tls.ca_directory.empty()) Curl().easy_setopt(easy, CURLOPT_CAPATH, tls.ca_directory.c_str());
  if (!tls.client_certificate.empty()) Curl().easy_setopt(easy, CURLOPT_SSLCERT, tls.client_certificate.c_str());
  if (!tls.client_key.empty()) Curl().easy_setopt(easy, CURLOPT_SSLKEY, tls.client_key.c_str());
  if (tls.insecure_skip_verify) {
    Curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    Curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  if (method == "HEAD") {
    Curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !body.empty()) {
    if (method != "POST") Curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    if (!body.empty() || method == "POST") {
      t.body_to_send = std::move(body);
      Curl().easy_setopt(easy, CURLOPT_POSTFIELDS, t.body_to_send.data());
      Curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_to_send.size()));
    }
  }
  if (t.header_list != nullptr) Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list);
}

}  // namespace fanout::http::detail
