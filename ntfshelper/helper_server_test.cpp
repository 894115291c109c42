#include "ntfshelper/helper_server.h"

#include <gtest/gtest.h>

namespace {

TEST(RequestArrivedTest, AHeadUpToItsEmptyLineAndItsWholeBody) {
  constexpr std::size_t kLead = 8;
  constexpr std::size_t kLimit = 256;
  const struct {
    std::string bytes;
    bool arrived;
  } kCases[] = {
      {"", false},
      {"GET /status HTTP/1.1\r\n", false},
      {"GET /status HTTP/1.1\r\nHost: x\r\n", false},
      {"GET /status HTTP/1.1\r\nHost: x\r\n\r", false},
      {"GET /status HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET /status HTTP/1.1\r\n\r\n", true},
      {"GET /status HTTP/1.1\n\n", true},  // bare line feeds, as the layer takes
      {"\r\n\r\n", false},                 // white space before the request line
      {"\r\n\r\nGET /check HTTP/1.1\r\n\r\n", true},
      {"NONSENSE\r\n\r\n", true},  // the HTTP layer answers it
      {"POST /checkmulti HTTP/1.1\r\nContent-Length: 5\r\n\r\nuser", false},
      {"POST /checkmulti HTTP/1.1\r\nContent-Length: 5\r\n\r\nuser=", true},
      {"POST /checkmulti HTTP/1.1\r\ncontent-LENGTH:  5 \r\n\r\nuser=", true},
      {"POST /checkmulti HTTP/1.1\r\nContent-Length: 8\r\n\r\n1234567", false},
      {"POST /checkmulti HTTP/1.1\r\nContent-Length: 8\r\n\r\n12345678", true},  // the lead
      {"POST /checkmulti HTTP/1.1\r\nContent-Length: 900\r\n\r\n", true},  // past it: refused
      {"POST /checkmulti HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n12345678", true},
      {"POST /checkmulti HTTP/1.1\r\nContent-Length: x5\r\n\r\n", true},
      // After a 100 Continue (the front sends it) the body is waited for as any other.
      {"POST /checkmulti HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", false},
      {"POST /checkmulti HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nu=x", true},
      {"GET /check HTTP/1.1\r\nX-Content-Length: 9\r\n\r\n", true},
      {std::string(kLimit - 1, 'a'), false},
      {std::string(kLimit, 'a'), true},  // the layer's limits judge from here
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(requestArrived(c.bytes, kLead, kLimit), c.arrived) << c.bytes;
  }
}

TEST(RequestArrivedTest, AChunkedBodyUpToItsLastChunkOrItsLead) {
  const struct {
    std::string bytes;
    bool arrived;
  } kCases[] = {
      // A chunked body: up to its last chunk and trailer, or its lead.
      {"POST /checkmulti HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"POST /checkmulti HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nu=x\r\n", false},
      {"POST /checkmulti HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nu=x\r\n0\r\n", false},
      {"POST /checkmulti HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nu=x\r\n0\r\n\r\n", true},
      {"POST /checkmulti HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3;x=1\r\nu=x\r\n0\r\nT: 1\r\n\r\n",
       true},
      {"POST /checkmulti HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n"
       "0123456789012345678901234567890123456789012345678901234567890123",
       true},  // its lead
      {"POST /checkmulti HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true},  // the layer's
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(requestArrived(c.bytes, 64, 256), c.arrived) << c.bytes;
  }
}

TEST(RequestArrivedTest, AContinueIsAwaitedOnlyByAWholeHeadWithoutItsBody) {
  const std::string head = "POST /checkmulti HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n";
  EXPECT_TRUE(continueAwaited(head + "\r\n", 256));
  EXPECT_FALSE(continueAwaited(head, 256));
  EXPECT_FALSE(continueAwaited(head + "\r\nu", 256));
  EXPECT_FALSE(continueAwaited("POST /checkmulti HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", 256));
  EXPECT_TRUE(continueAwaited(
      "POST /checkmulti HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n", 256));
}

}  // namespace
