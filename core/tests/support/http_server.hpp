#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of the update client: it serves fixed
// responses by path, one connection per request, and can misbehave on purpose (a length
// it does not keep, a chunked body that grows, a redirect, a response that never ends).
// It stops by itself when the object goes away; nothing listens beyond the loopback.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvanor::testing {

struct HttpResponse {
  enum class Framing {
    Length,   // "Content-Length" (declared_length when set, else the body's size)
    Chunked,  // "Transfer-Encoding: chunked", the body in pieces of chunk_size bytes
    Close,    // no length; the body ends when the connection closes
  };
  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Framing framing = Framing::Length;
  std::optional<uint64_t> declared_length;
  size_t chunk_size = 65'536;
  // Send the head and then nothing until the server stops.
  bool stall = false;

  static HttpResponse ok(std::string body) {
    HttpResponse r;
    r.body = std::move(body);
    return r;
  }
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;
  // What a GET of `path` answers; an unknown path answers 404.
  void set(const std::string& path, HttpResponse response);
  void remove(const std::string& path);
  // The paths requested so far, in order.
  std::vector<std::string> requests() const;
  void clear_requests();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kelvanor::testing
