#pragma once

// libcurl, loaded when the first client is made rather than when the
// program starts, so that a program that makes no client loads none of it
// (nor the TLS, compression and directory libraries it brings). Every call
// into curl goes through this table; <curl/curl.h> gives only the types and
// constants.
//
// Threading: LoadCurl may be called from any threads at once; it loads and
// initialises curl once. Curl() is for code that runs only once a client
// exists. Failures: LoadCurl throws std::runtime_error, naming the library
// and the loader's reason, when libcurl cannot be loaded or set up.

#include <curl/curl.h>

namespace fanout::http::detail {

struct CurlApi {
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_socket_action)(CURLM*, curl_socket_t, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  const char* (*multi_strerror)(CURLMcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
  CURLcode (*global_init)(long);
};

// Loads libcurl and initialises it, once; the table of its functions.
const CurlApi& LoadCurl();

// The table, once LoadCurl has returned.
const CurlApi& Curl() noexcept;

}  // namespace fanout::http::detail
