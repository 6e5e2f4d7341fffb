#include "updater/http_client.hpp"
#include "base/ascii.hpp"

#include <curl/curl.h>

#include <charconv>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/system_library.hpp"


namespace kelvanor::updater::http_client {
namespace {

using common::error::NetworkError;

// The client library, loaded by the first client rather than at every start of the
// executable (it brings some thirty libraries of its own): the few calls used, initialised
// once.
struct Curl {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
};

template <class F>
Result<void> bind(const platform::system_library::SystemLibrary& library, const char* name, F& out) {
  auto address = library.symbol(name);
  if (!address) return address.error();
  out = reinterpret_cast<F>(*address);
  return ok();
}

Result<Curl> load_curl() {
  auto library = platform::system_library::SystemLibrary::open("libcurl.so.4");
  if (!library) return library.error();
  Curl curl;
  for (auto bound : {bind(*library, "curl_global_init", curl.global_init), bind(*library, "curl_easy_init", curl.easy_init),
                     bind(*library, "curl_easy_setopt", curl.easy_setopt),
                     bind(*library, "curl_easy_perform", curl.easy_perform),
                     bind(*library, "curl_easy_cleanup", curl.easy_cleanup),
                     bind(*library, "curl_easy_strerror", curl.easy_strerror)}) {
    if (!bound) return bound.error();
  }
  curl.global_init(CURL_GLOBAL_DEFAULT);
  return curl;
}

// The loaded library, or why it could not be loaded (said by every client then).
const Result<Curl>& curl_library() {
  static const Result<Curl> curl = load_curl();
  return curl;
}

bool is_content_length(std::string_view name) {
  return common::ascii::equal_ignoring_case(name, "content-length");
}

std::string_view trim_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// The state of one request, seen by the two callbacks.
struct Transfer {
  const std::string& url;
  std::string_view label;
  uint64_t limit;
  std::string body;
  // Why a callback stopped the transfer; takes precedence over the library's own code.
  std::optional<KelvanorError> failure;
  // Of the response head being received (a 1xx head is followed by another).
  int status = 0;
  std::string reason;
  // A declared length that does not fit in 64 bits is held as "larger than any limit".
  std::optional<uint64_t> declared_length;

  KelvanorError over_limit() const {
    return KelvanorError::Signature(fmt::format("{} exceeds the {} byte limit", label, limit));
  }
};

// A status line "HTTP/1.1 404 Not Found" (or "HTTP/2 404").
void read_status_line(Transfer& t, std::string_view line) {
  t.status = 0;
  t.reason.clear();
  t.declared_length.reset();
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return;
  std::string_view rest = line.substr(space + 1);
  const size_t end = rest.find(' ');
  const std::string_view code = rest.substr(0, end);
  std::from_chars(code.data(), code.data() + code.size(), t.status);
  if (end != std::string_view::npos) t.reason = std::string(trim_line(rest.substr(end + 1)));
}

void read_content_length(Transfer& t, std::string_view value) {
  value = trim_line(value);
  uint64_t length = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec == std::errc::result_out_of_range) {
    t.declared_length = UINT64_MAX;
  } else if (ec == std::errc() && end == value.data() + value.size()) {
    t.declared_length = length;
  }
  // Anything else is no length the library would use either; the body is bounded while read.
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    read_status_line(t, trim_line(line));
    return length;
  }
  if (trim_line(line).empty()) {
    // The end of a head. An interim (1xx) head is followed by the real one.
    if (t.status >= 100 && t.status < 200) return length;
    if (t.status >= 400 && t.status <= 599) {
      const std::string status = t.reason.empty() ? std::to_string(t.status)
                                                  : fmt::format("{} {}", t.status, t.reason);
      t.failure = KelvanorError(NetworkError(fmt::format("HTTP status {} for url ({})", status, t.url), t.status));
      return 0;
    }
    if (t.declared_length && *t.declared_length > t.limit) {
      t.failure = t.over_limit();
      return 0;
    }
    return length;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos && is_content_length(line.substr(0, colon))) {
    read_content_length(t, line.substr(colon + 1));
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (t.failure) return 0;
  uint64_t total = 0;
  if (__builtin_add_overflow(static_cast<uint64_t>(t.body.size()), static_cast<uint64_t>(length), &total)) {
    t.failure = KelvanorError::Signature("Signature package size overflow");
    return 0;
  }
  if (total > t.limit) {
    t.failure = t.over_limit();
    return 0;
  }
  t.body.append(data, length);
  return length;
}

}  // namespace

struct HttpClient::Impl {
  const Curl* curl = nullptr;
  CURL* handle = nullptr;
  std::chrono::milliseconds timeout{0};
  ~Impl() {
    if (handle) curl->easy_cleanup(handle);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(std::chrono::milliseconds timeout) {
  const auto& curl = curl_library();
  if (!curl) {
    return KelvanorError(NetworkError(fmt::format("error building the HTTP client: {}", curl.error().display())));
  }
  auto impl = std::make_unique<Impl>();
  impl->curl = &*curl;
  impl->handle = curl->easy_init();
  if (!impl->handle) return KelvanorError(NetworkError("error building the HTTP client"));
  impl->timeout = timeout;
  return HttpClient(std::move(impl));
}

Result<std::string> HttpClient::get(const std::string& url, std::string_view label, uint64_t limit) {
  CURL* h = impl_->handle;
  const Curl& curl = *impl_->curl;
  Transfer transfer{url, label, limit, {}, std::nullopt, 0, {}, std::nullopt};
  char error_text[CURL_ERROR_SIZE] = {};

  bool set = true;
  const auto option = [&](CURLcode code) { set = set && code == CURLE_OK; };
  option(curl.easy_setopt(h, CURLOPT_URL, url.c_str()));
  option(curl.easy_setopt(h, CURLOPT_HTTPGET, 1L));
  option(curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  option(curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  option(curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeout.count())));
  // Time-outs without signals: the process may run other threads.
  option(curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  option(curl.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text));
  option(curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
  option(curl.easy_setopt(h, CURLOPT_HEADERDATA, &transfer));
  option(curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
  option(curl.easy_setopt(h, CURLOPT_WRITEDATA, &transfer));
  if (!set) return KelvanorError(NetworkError(fmt::format("error building request for url ({})", url)));

  const CURLcode code = curl.easy_perform(h);
  // The buffer belongs to this call; the handle must not keep pointers into it.
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  if (transfer.failure) return std::move(*transfer.failure);
  if (code != CURLE_OK) {
    const std::string detail = error_text[0] != '\0' ? std::string(error_text) : curl.easy_strerror(code);
    return KelvanorError(NetworkError(fmt::format("error sending request for url ({}): {}", url, detail)));
  }
  return std::move(transfer.body);
}

}  // namespace kelvanor::updater::http_client
