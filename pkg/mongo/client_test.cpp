// Client behaviour that needs no server.
#include "pkg/mongo/client.h"

#include <gtest/gtest.h>

#include "pkg/errors/testing.h"

namespace hx::mongo {
namespace {

using ::hx::testing::ErrorIs;
using std::chrono::milliseconds;

TEST(ClientTest, UnreachableServerIsUnavailable) {
  // A port nothing listens on: the connection is refused at once.
  ClientOptions options;
  options.uri = "mongodb://127.0.0.1:1";
  options.server_selection_timeout = milliseconds(300);
  auto client = Client::Connect(options);
  ASSERT_TRUE(client.has_value());
  EXPECT_THAT(client->Ping(), ErrorIs(kUnavailable));
  auto cursor = client->collection("db", "c").Find(Document());
  // The failure shows on the first read, as an error and not as an empty result.
  if (cursor.has_value()) {
    EXPECT_THAT(cursor->Next(), ErrorIs(kUnavailable));
  } else {
    EXPECT_THAT(cursor, ErrorIs(kUnavailable));
  }
}

TEST(ClientTest, BoundedPingOfAnUnreachableServerDoesNotWaitForThePool) {
  // The pool would wait ten minutes for a server, longer than the test may run.
  ClientOptions options;
  options.uri = "mongodb://127.0.0.1:1";
  options.server_selection_timeout = std::chrono::minutes(10);
  auto client = Client::Connect(options);
  ASSERT_TRUE(client.has_value());
  EXPECT_THAT(client->Ping(milliseconds(1000)), ErrorIs(kUnavailable));
}

TEST(ClientTest, MalformedUriIsInvalidArgument) {
  for (const char* uri : {"http://127.0.0.1", "mongodb://", ""}) {
    ClientOptions options;
    options.uri = uri;
    EXPECT_THAT(Client::Connect(options), ErrorIs(kInvalidArgument)) << uri;
  }
}

}  // namespace
}  // namespace hx::mongo
