#include "pkg/http/server/request_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace hx::http {
namespace {

using State = RequestReader::State;

// Feeds `bytes` in pieces of `step` bytes, going on past a complete head; the state after the
// last piece taken.
State FeedInPieces(RequestReader& r, const std::string& bytes, std::size_t step) {
  State state = State::kNeedMore;
  for (std::size_t i = 0; i < bytes.size() && state == State::kNeedMore; i += step) {
    state = r.Feed(std::string_view(bytes).substr(i, step));
    if (state == State::kHead) state = r.Resume();
  }
  return state;
}

std::string Headers(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
  return out;
}

TEST(RequestReaderTest, LimitsAndOutcomes) {
  const ReaderLimits limits{.max_line = 100, .max_fields = 5, .max_head = 400, .max_body = 50};
  const std::string line90(90, 'a');
  const struct {
    const char* name;
    std::string bytes;
    State want;
    int status;  // FailStatus for kFailed
  } kCases[] = {
      {"plain GET", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", State::kDone, 0},
      {"empty lines before it", "\r\n\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n", State::kDone, 0},
      {"request line at the limit", "GET /" + std::string(100 - 15, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       State::kDone, 0},
      {"request line past the limit", "GET /" + std::string(100 - 13, 'a') + " HTTP/1.1\r\n\r\n",
       State::kFailed, 414},
      {"endless request line", "GET /" + std::string(1000, 'a'), State::kFailed, 414},
      {"header line past the limit", "GET / HTTP/1.1\r\nX: " + std::string(100, 'v') + "\r\n\r\n",
       State::kFailed, 431},
      {"five fields", "GET / HTTP/1.1\r\nHost: h\r\n" + Headers(4) + "\r\n", State::kDone, 0},
      {"six fields", "GET / HTTP/1.1\r\n" + Headers(6) + "\r\n", State::kFailed, 431},
      {"head past its limit",
       "GET / HTTP/1.1\r\nA: " + line90 + "\r\nB: " + line90 + "\r\nC: " + line90 +
           "\r\nD: " + line90 + "\r\nE: " + line90 + "\r\n\r\n",
       State::kFailed, 431},
      {"endless empty lines", std::string(1000, '\n'), State::kFailed, 431},
      {"body at the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\n\r\n" + std::string(50, 'b'),
       State::kDone, 0},
      {"declared body past the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 51\r\n\r\n",
       State::kFailed, 413},
      {"huge declared body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1099511627776\r\n\r\n",
       State::kFailed, 413},
      {"chunked within the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + std::string(20, 'c') +
           "\r\n0\r\n\r\n",
       State::kDone, 0},
      {"chunked past the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'c') +
           "\r\n20\r\n" + std::string(32, 'c') + "\r\n0\r\n\r\n",
       State::kFailed, 413},
      {"endless chunk size line",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(1000, 'x'),
       State::kFailed, 400},
      {"no length: no body", "POST / HTTP/1.1\r\nHost: h\r\n\r\n", State::kDone, 0},
      {"not HTTP", "hello there\r\n\r\n", State::kFailed, 400},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", State::kFailed, 400},
      // Framing as HTTP/1.1 allows it, and nothing a proxy could read otherwise.
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", State::kFailed, 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", State::kFailed, 400},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", State::kDone, 0},
      {"folded header line", "GET / HTTP/1.1\r\nHost: h\r\nX-A: one\r\n two\r\n\r\n",
       State::kFailed, 400},
      {"folded with a tab", "GET / HTTP/1.1\r\nHost: h\r\nX-A: one\r\n\ttwo\r\n\r\n",
       State::kFailed, 400},
      {"coding gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nxy",
       State::kFailed, 400},
      {"coding identity",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       State::kFailed, 400},
      {"chunked then identity",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       State::kFailed, 400},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked"
       "\r\n\r\n0\r\n\r\n",
       State::kFailed, 400},
      {"gzip then chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       State::kFailed, 501},
      {"gzip then chunked in two fields",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: Chunked"
       "\r\n\r\n0\r\n\r\n",
       State::kFailed, 501},
      {"empty coding list", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ,\r\n\r\n",
       State::kFailed, 400},
      {"chunked in capitals",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:  CHUNKED \r\n\r\n0\r\n\r\n",
       State::kDone, 0},
  };
  for (const auto& c : kCases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
      RequestReader r(limits);
      const State got = FeedInPieces(r, c.bytes, step);
      EXPECT_EQ(got, c.want) << c.name << ", pieces of " << step;
      if (got == State::kFailed) {
        EXPECT_EQ(r.FailStatus(), c.status) << c.name;
      }
    }
  }
}

TEST(RequestReaderTest, RequestPartsPipeliningAndContinue) {
  RequestReader r(ReaderLimits{});
  const std::string two =
      "POST /a%20b/c?x=1&y=two+words&z=%41 HTTP/1.1\r\nHost: h\r\nX-Twice: 1\r\nx-twice: 2\r\n"
      "Content-Length: 5\r\n\r\nhelloGET /next HTTP/1.0\r\n\r\n";
  ASSERT_EQ(r.Feed(two), State::kHead);  // the body is not taken before it is asked for
  EXPECT_EQ(r.BodyBytes(), 0u);
  EXPECT_EQ(r.DeclaredBody(), std::optional<std::uint64_t>(5));
  const Request head = r.Head();
  EXPECT_EQ(head.path, "/a b/c");
  EXPECT_EQ(head.get_header_value("Host"), "h");
  EXPECT_EQ(head.body, "");
  ASSERT_EQ(r.Resume(), State::kDone);
  EXPECT_FALSE(r.Idle());
  Request req = r.TakeRequest();
  EXPECT_TRUE(r.KeepAlive());
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/a b/c");
  EXPECT_EQ(req.target, "/a%20b/c?x=1&y=two+words&z=%41");
  EXPECT_EQ(req.get_param_value("y"), "two words");
  EXPECT_EQ(req.get_param_value("z"), "A");
  EXPECT_EQ(req.get_header_value("x-TWICE", 1), "2");
  EXPECT_EQ(req.body, "hello");

  ASSERT_EQ(r.Next(), State::kDone);  // the second request was there already
  req = r.TakeRequest();
  EXPECT_EQ(req.path, "/next");
  EXPECT_EQ(req.version, "HTTP/1.0");
  EXPECT_FALSE(r.KeepAlive());
  EXPECT_EQ(r.Next(), State::kNeedMore);
  EXPECT_TRUE(r.Idle());

  ASSERT_EQ(r.Feed("PUT /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                   "Content-Length: 2\r\n\r\n"),
            State::kHead);
  ASSERT_EQ(r.Resume(), State::kNeedMore);
  EXPECT_TRUE(r.TakeContinue());
  EXPECT_FALSE(r.TakeContinue());
  ASSERT_EQ(r.Feed("ok"), State::kDone);
  EXPECT_EQ(r.TakeRequest().body, "ok");

  // A chunked body has no declared length; its bytes are counted as they come.
  ASSERT_EQ(r.Next(), State::kNeedMore);
  ASSERT_EQ(r.Feed("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc"),
            State::kHead);
  EXPECT_EQ(r.DeclaredBody(), std::nullopt);
  ASSERT_EQ(r.Resume(), State::kNeedMore);
  EXPECT_EQ(r.BodyBytes(), 3u);
  EXPECT_EQ(r.Feed("\r\n0\r\n\r\n"), State::kDone);
}

}  // namespace
}  // namespace hx::http
