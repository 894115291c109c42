// Client behaviour that needs no server.
#include "pkg/mongo/client.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>

#include "pkg/compat/compat.h"
#include "pkg/errors/testing.h"
#include "pkg/testenv/certs.h"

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

// The URI's text with each byte outside ASCII letters, digits and "/:._-" percent-encoded.
std::string UriEscaped(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 && u < 0x80) {
      out += c;
    } else if (c == '/' || c == ':' || c == '.' || c == '_' || c == '-') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// The TLS files the URI names are handed to the driver in a form its narrow file calls read; a
// file that no such form can name (on Windows: one missing, whose letters the ANSI code page
// lacks, so that its short name cannot be asked) fails the connection's set-up, naming the option.
TEST(ClientTest, TlsFilesOfTheUriAreGivenInANarrowForm) {
  hx::testenv::TestFolder tmp{"mongo-tls"};
  const std::string ca = hx::compat::Utf8String(tmp.path()) + "/Zertifikate-Ωmega-資料.pem";
  std::ofstream(hx::compat::Utf8Path(ca)) << "-----BEGIN CERTIFICATE-----\n";
  ClientOptions options;
  options.uri = "mongodb://127.0.0.1:1/?tls=true&tlsCAFile=" + UriEscaped(ca) +
                "&tlsCertificateKeyFile=" + UriEscaped(ca);
  HX_EXPECT_OK(Client::Connect(options));
#ifdef _WIN32
  options.uri = "mongodb://127.0.0.1:1/?tls=true&tlsCAFile=" +
                UriEscaped(hx::compat::Utf8String(tmp.path()) + "/fehlt-資料.pem");
  auto missing = Client::Connect(options);
  EXPECT_THAT(missing, ErrorIs(kNotFound));
  if (!missing) EXPECT_NE(missing.error().message().find("tlscafile"), std::string::npos);
#endif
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
