// The bounded download: the byte limit from both sides, declared and streamed, decided
// before the body when the length is declared; statuses; the time-out.
#include "updater/http_client.hpp"

#include <gtest/gtest.h>

#include "support/http_server.hpp"

namespace {

using kelvanor::KelvanorError;
using kelvanor::testing::HttpResponse;
using kelvanor::testing::HttpServer;
using kelvanor::updater::http_client::HttpClient;
using Framing = HttpResponse::Framing;

// Every `get` in this file passes this limit. A body of exactly 1000 bytes must pass, and one of
// 1001 must be refused with a message that names 1000.
constexpr uint64_t kLimit = 1000;

// Builds a response of `size` bytes of 'x' in the given framing. Where the body is chunked in
// 300-byte pieces, a 1001-byte body arrives as 300, 300, 300 and 101. The limit is then crossed
// inside the fourth chunk, with no length in the head to refuse early.
HttpResponse body_of(size_t size, Framing framing) {
  HttpResponse r = HttpResponse::ok(std::string(size, 'x'));
  r.framing = framing;
  r.chunk_size = 300;
  return r;
}

// Runs the same exact and over-by-one pair for a declared length, chunked transfer and a body
// ended by closing the connection. The refusal must read the same whichever way the size became
// known.
TEST(HttpClient, TheLimitHoldsForEveryFramingFromBothSides) {
  HttpServer server;
  auto client = HttpClient::create(std::chrono::seconds(10));
  ASSERT_TRUE(client);
  // The refusal joins the document name given as the second argument of `get` with the limit. So
  // "Test document" and 1000 both appear in the text.
  const std::string over = "Signature error: Test document exceeds the 1000 byte limit";
  for (const Framing framing : {Framing::Length, Framing::Chunked, Framing::Close}) {
    // The framing is printed as its integer so that a failure names the framing it happened under.
    SCOPED_TRACE(static_cast<int>(framing));
    server.set("/exact", body_of(kLimit, framing));
    server.set("/over", body_of(kLimit + 1, framing));
    auto exact = client->get(server.url("/exact"), "Test document", kLimit);
    ASSERT_TRUE(exact) << exact.error().display();
    EXPECT_EQ(exact->size(), kLimit);
    auto refused = client->get(server.url("/over"), "Test document", kLimit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), over);
  }
}

// The head declares 1001 bytes and the server then stalls without sending a body. With a 20 s
// time-out, a prompt refusal carrying the size message can only come from checking the declared
// length before reading.
TEST(HttpClient, ADeclaredLengthOverTheLimitIsRefusedBeforeTheBody) {
  HttpServer server;
  // The body never comes: only a refusal from the head can end this before the time-out.
  HttpResponse lying = HttpResponse::ok("");
  lying.declared_length = kLimit + 1;
  lying.stall = true;
  server.set("/doc", lying);
  auto client = HttpClient::create(std::chrono::seconds(20));
  auto refused = client->get(server.url("/doc"), "Test document", kLimit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Signature error: Test document exceeds the 1000 byte limit");
}

// A 400 ms time-out keeps the stall case below short, while being long enough for the local
// responses to arrive.
TEST(HttpClient, StatusesAndTimeOut) {
  HttpServer server;
  auto client = HttpClient::create(std::chrono::milliseconds(400));
  HttpResponse failing = HttpResponse::ok("sorry");
  failing.status = 503;
  failing.reason = "Service Unavailable";
  server.set("/down", failing);
  auto down = client->get(server.url("/down"), "Test document", kLimit);
  ASSERT_FALSE(down);
  ASSERT_EQ(down.error().kind(), KelvanorError::Kind::Network);
  // The network error keeps the numeric status, and the display text names both the status line
  // and the requested URL.
  EXPECT_EQ(down.error().network_error()->http_status(), 503);
  EXPECT_EQ(down.error().display(),
            "Network error: HTTP status 503 Service Unavailable for url (" + server.url("/down") + ")");

  // Any status below 400 is the document, a redirect included.
  HttpResponse moved = HttpResponse::ok("moved");
  moved.status = 301;
  moved.reason = "Moved Permanently";
  moved.headers = {{"Location", server.url("/down")}};
  server.set("/moved", moved);
  // The 301 body "moved" is returned as the document. The last request logged is "/moved", so the
  // Location pointing at "/down" was never fetched.
  EXPECT_EQ(client->get(server.url("/moved"), "Test document", kLimit).value(), "moved");
  EXPECT_EQ(server.requests().back(), "/moved");

  HttpResponse stall = HttpResponse::ok("never");
  stall.stall = true;
  server.set("/stall", stall);
  auto stalled = client->get(server.url("/stall"), "Test document", kLimit);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), KelvanorError::Kind::Network);

  // Nothing listens on a port of a stopped server.
  uint16_t closed_port = 0;
  { closed_port = HttpServer().port(); }
  // The port belonged to a server destroyed at the end of the braces just above, so connecting
  // there fails. That failure must also be reported as a Network error.
  auto refused = client->get("http://127.0.0.1:" + std::to_string(closed_port) + "/", "Test document", kLimit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), KelvanorError::Kind::Network);
}

}  // namespace
