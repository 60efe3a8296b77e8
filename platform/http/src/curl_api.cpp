#include "curl_api.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

namespace fanout::http::detail {
namespace {

CurlApi api;
std::atomic<bool> loaded{false};
std::mutex loading;

// Debian's libcurl4 (and any build with the same ABI); the development
// package's unversioned name as a last resort.
constexpr const char* kLibraries[] = {"libcurl.so.4", "libcurl.so"};

template <typename Function>
void Bind(void* library, const char* name, Function& function, std::string& missing) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return;
  }
  function = reinterpret_cast<Function>(symbol);
}

}  // namespace

const CurlApi& LoadCurl() {
  if (loaded.load(std::memory_order_acquire)) return api;
  std::lock_guard lock(loading);
  if (loaded.load(std::memory_order_relaxed)) return api;
  void* library = nullptr;
  std::string reasons;
  for (const char* name : kLibraries) {
    // Local: its symbols do not take the place of anyone else's.
    library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) break;
    if (!reasons.empty()) reasons += "; ";
    const char* reason = dlerror();
    reasons += reason != nullptr ? reason : name;
  }
  if (library == nullptr) throw std::runtime_error("fanout::http: cannot load libcurl: " + reasons);
  CurlApi found{};
  std::string missing;
  Bind(library, "curl_easy_setopt", found.easy_setopt, missing);
  Bind(library, "curl_easy_getinfo", found.easy_getinfo, missing);
  Bind(library, "curl_easy_init", found.easy_init, missing);
  Bind(library, "curl_easy_cleanup", found.easy_cleanup, missing);
  Bind(library, "curl_easy_strerror", found.easy_strerror, missing);
  Bind(library, "curl_multi_init", found.multi_init, missing);
  Bind(library, "curl_multi_cleanup", found.multi_cleanup, missing);
  Bind(library, "curl_multi_setopt", found.multi_setopt, missing);
  Bind(library, "curl_multi_add_handle", found.multi_add_handle, missing);
  Bind(library, "curl_multi_remove_handle", found.multi_remove_handle, missing);
  Bind(library, "curl_multi_socket_action", found.multi_socket_action, missing);
  Bind(library, "curl_multi_info_read", found.multi_info_read, missing);
  Bind(library, "curl_multi_strerror", found.multi_strerror, missing);
  Bind(library, "curl_slist_append", found.slist_append, missing);
  Bind(library, "curl_slist_free_all", found.slist_free_all, missing);
  Bind(library, "curl_url", found.url, missing);
  Bind(library, "curl_url_cleanup", found.url_cleanup, missing);
  Bind(library, "curl_url_set", found.url_set, missing);
  Bind(library, "curl_url_get", found.url_get, missing);
  Bind(library, "curl_free", found.free, missing);
  Bind(library, "curl_global_init", found.global_init, missing);
  if (!missing.empty()) {
    dlclose(library);
    throw std::runtime_error("fanout::http: the libcurl found lacks " + missing);
  }
  if (const CURLcode result = found.global_init(CURL_GLOBAL_DEFAULT); result != CURLE_OK) {
    throw std::runtime_error(std::string("curl: ") + found.easy_strerror(result));
  }
  // Kept loaded for the life of the process, as curl's global state is.
  api = found;
  loaded.store(true, std::memory_order_release);
  return api;
}

const CurlApi& Curl() noexcept {
  return api;
}

}  // namespace fanout::http::detail
