#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace kelvanor::testing {
namespace {

// Caps the request head; once it is reached, the path is parsed from what arrived, even without
// the blank line.
constexpr size_t kMaxRequestHead = 65'536;
// However a test goes, no connection outlives this.
constexpr auto kMaxStall = std::chrono::seconds(90);

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// The request target of "GET /path HTTP/1.1", or "" when the head is not one.
std::string read_request_path(int fd) {
  // A client that stays silent makes recv fail after 5 seconds, so serve records an empty path and
  // answers rather than blocking forever.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return {};
    head.append(buffer, static_cast<size_t>(got));
  }
  // Example: for "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 bytes from
  // index 4, "/a?b".
  const size_t first = head.find(' ');
  if (first == std::string::npos) return {};
  const size_t second = head.find(' ', first + 1);
  if (second == std::string::npos) return {};
  return head.substr(first + 1, second - first - 1);
}

}  // namespace

struct HttpServer::State {
  int listener = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mutex;
  std::condition_variable stopped;
  std::map<std::string, HttpResponse> routes;
  std::vector<std::string> requests;
  std::vector<std::thread> connections;

  void serve(int fd) {
    const std::string path = read_request_path(fd);
    HttpResponse response;
    {
      std::lock_guard lock(mutex);
      requests.push_back(path);
      const auto it = routes.find(path);
      if (it != routes.end()) {
        response = it->second;
      } else {
        response.status = 404;
        response.reason = "Not Found";
        response.body = "not found";
      }
    }
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    switch (response.framing) {
      case HttpResponse::Framing::Length:
        // With declared_length a test can announce more or fewer bytes than the body holds; the
        // body is still sent whole.
        head += "Content-Length: " + std::to_string(response.declared_length.value_or(response.body.size())) + "\r\n";
        break;
      case HttpResponse::Framing::Chunked: head += "Transfer-Encoding: chunked\r\n"; break;
      case HttpResponse::Framing::Close: break;
    }
    head += "Connection: close\r\n\r\n";
    if (send_all(fd, head)) {
      // Holds the connection open until the destructor sets stopping or kMaxStall passes; wait_for
      // releases the mutex while waiting, so other connections and route changes go on.
      if (response.stall) {
        std::unique_lock lock(mutex);
        stopped.wait_for(lock, kMaxStall, [&] { return stopping.load(); });
      } else if (response.framing == HttpResponse::Framing::Chunked) {
        std::string_view rest = response.body;
        // A chunk_size of 0 sends the body as one chunk; 10 bytes with chunk_size 4 go as chunks
        // of sizes 4, 4 and 2, then the final "0" chunk.
        const size_t piece = response.chunk_size == 0 ? rest.size() : response.chunk_size;
        bool open = true;
        while (open && !rest.empty()) {
          const auto chunk = rest.substr(0, piece);
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
          open = send_all(fd, size) && send_all(fd, chunk) && send_all(fd, "\r\n");
          rest.remove_prefix(chunk.size());
        }
        if (open) send_all(fd, "0\r\n\r\n");
      } else {
        send_all(fd, response.body);
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  void accept_loop() {
    while (!stopping) {
      pollfd p{listener, POLLIN, 0};
      // The 50 ms poll timeout lets the loop see stopping soon after the destructor sets it.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mutex);
      // Threads are kept, not detached, so the destructor can join each one; the list grows with
      // every connection until then.
      connections.emplace_back([this, fd] { serve(fd); });
    }
  }
};

HttpServer::HttpServer() : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listener < 0) throw std::runtime_error("test server: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listener, 16) != 0 ||
      ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(s.listener);
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  s.port = ntohs(address.sin_port);
  // The lambda holds the State by reference; state_ keeps it alive until the destructor joins this
  // thread.
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

HttpServer::~HttpServer() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    // Setting stopping under the mutex keeps a stalled connection from checking the predicate and
    // then missing the notify.
    s.stopping = true;
  }
  s.stopped.notify_all();
  // Joining the acceptor first means no connection thread can be added after the swap below.
  s.acceptor.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(s.mutex);
    connections.swap(s.connections);
  }
  for (auto& t : connections) t.join();
  ::close(s.listener);
}

uint16_t HttpServer::port() const { return state_->port; }

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

void HttpServer::set(const std::string& path, HttpResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->routes[path] = std::move(response);
}

void HttpServer::remove(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->routes.erase(path);
}

std::vector<std::string> HttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

void HttpServer::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

}  // namespace kelvanor::testing
