#pragma once
// Bounded HTTP downloads for the update client, on libcurl's easy interface.
//
// Threat model: the server, or whoever sits between it and us, decides what comes back. A
// response can lie about its length, never end, grow without bound, or point elsewhere.
// So every request
//   - has one time-out from sending it to the end of its body;
//   - never follows a redirect: a 3xx answer is read as the document itself, and fails
//     where the document is parsed and verified;
//   - is refused before any body byte is read when it declares a length above the limit,
//     and stops as soon as the bytes received would pass the limit (a body of exactly the
//     limit is accepted);
//   - speaks only http or https, sends no header of its own and takes no cookie.
// Which addresses may be fetched at all is the caller's decision (the update client allows
// plain http only to a loopback host).
//
// Errors: a transport failure, the time-out and an answer with a status from 400 to 599 are
// KelvanorError::Network with the client's description (the status is kept in the error);
// a body over the limit is KelvanorError::Signature "{label} exceeds the {limit} byte limit".

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvanor::updater::http_client {

class HttpClient {
 public:
  // A client whose every request must end within `timeout`. Fails with Network when the
  // HTTP library cannot be set up.
  static Result<HttpClient> create(std::chrono::milliseconds timeout);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // GET `url` and return its whole body, at most `limit` bytes. `label` names the document
  // in the limit message ("Update timestamp exceeds the 262144 byte limit").
  Result<std::string> get(const std::string& url, std::string_view label, uint64_t limit);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvanor::updater::http_client
