// Transfers end to end over HTTPS through the authenticating proxy, with the bandwidth limiter
// running: a chunked upload reassembled by the test server while its progress is read from
// another thread, a download in two ranged parts, a redirected download and file versions.
#include <Poco/Event.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "connector/bandwidth_limiter.h"
#include "connector/hx_connector.h"
#include "connector/ssl_setup.h"
#include "connector/testing/api_test_server.h"
#include "connector/testing/client_tls.h"
#include "connector/testing/proxy_settings.h"
#include "connector/transfer_test_routes.h"
#include "pkg/testenv/testenv.h"

namespace Harbex {
namespace {

using testing::ApiTestServer;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(TransfersEndToEndTest, HttpsThroughTheAuthenticatingProxy) {
  HX_REQUIRE_SERVER(proxyUrl, "HX_TEST_PROXY_AUTH");
  hx::testenv::TestFolder dir("transfers-e2e");
  auto tls = testing::ClientTls::Make(dir.path());
  ASSERT_TRUE(tls) << tls.error();
  testing::WorkingDirectory here(dir.path());
  initializeSSL("CLIENT_USE", "VERIFY_STRICT");
  // Generous limits: the limiter paces every transfer without slowing the test down.
  static std::once_flag started;
  std::call_once(started,
                 [] { BandwidthLimiter::instance().initBWLimiter(1, 64 * 1024, 64 * 1024); });

  // A generated file of a few MiB.
  auto content = std::make_shared<std::string>(3 * 1024 * 1024 + 123, '\0');
  std::mt19937 random(42);
  for (auto& c : *content) c = static_cast<char>(random());
  const auto local = dir.path() / "generated.bin";
  std::ofstream(local, std::ios::binary) << *content;

  ApiTestServer server({.tls = tls->serverFiles()});
  ApiTestServer second({.tls = tls->serverFiles()});
  ASSERT_TRUE(server.running() && second.running());
  testing::MultipartReceiver receiver;
  auto gate = std::make_shared<testing::Gate>();
  auto accept = receiver.handler();
  std::atomic<int> chunks{0};
  server.handle("/upload", [&](const testing::RecordedRequest& r) {
    auto reply = accept(r);
    if (chunks++ == 2) reply.hold = gate;
    return reply;
  });
  server.handle("/core/downloadfile", testing::FileRoute(content));
  second.handle("/moved", testing::FileRoute(content));
  server.reply("/core/getversions",
               {.body = "<r><version><id>v7</id><size>3</size></version></r>"});
  server.reply("/core/downloadversionedfile", {.status = 200, .body = "old"});
  server.reply("/core/makeversionlive", {.body = testing::CommandReply("1", "")});

  ConfigMap settings{{"url", server.url()}};
  auto map = std::make_shared<ConfigMap>(testing::AddProxySettings(settings, proxyUrl));
  HXConnector c(ConnectorConfig{.configMaps = {map},
                                .clientName = "HxTest",
                                .cookies = {Poco::Net::HTTPCookie("sid", "s1")}});

  // Chunked upload; the progress is read while the third chunk waits on the server.
  Poco::Event cancel;
  std::string message;
  auto upload = std::async(std::launch::async, [&] {
    return c.chunkedUploadFile("/e2e", local.string(), message, cancel, "app", 1024 * 1024, "", "");
  });
  while (!gate->waiting()) std::this_thread::yield();
  EXPECT_EQ(c.uploadProgressOf("/e2e/generated.bin"), 66);  // 2 MiB of 3 MiB + 123 bytes sent
  gate->release();
  ASSERT_TRUE(upload.get()) << message;
  const auto up = receiver.file("/e2e/generated.bin");
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->complete);
  EXPECT_EQ(up->chunks, 4);
  EXPECT_TRUE(up->bytes == *content);
  EXPECT_EQ(c.uploadProgressOf("/e2e/generated.bin"), -1);

  // The same file in two ranged parts.
  const auto back = dir.path() / "back.bin";
  const std::int64_t half = static_cast<std::int64_t>(content->size() / 2);
  ASSERT_TRUE(
      c.downloadFile("/e2e", "generated.bin", back.string(), message, "", nullptr, 0, half - 1))
      << message;
  ASSERT_TRUE(c.downloadFile("/e2e", "generated.bin", back.string(), message, "", &cancel, half))
      << message;
  EXPECT_TRUE(slurp(back) == *content);

  // Redirected to the second instance.
  server.reply("/core/downloadfile",
               {.status = 302, .body = "", .headers = {{"Location", second.url() + "/moved"}}});
  const auto moved = dir.path() / "moved.bin";
  ASSERT_TRUE(c.downloadFile("/e2e", "generated.bin", moved.string(), message)) << message;
  EXPECT_TRUE(slurp(moved) == *content);
  EXPECT_EQ(second.requests("/moved").back().header("Cookie"), "sid=s1");
  // From https down to http the session cookies stay behind, even on the same host.
  ApiTestServer plain;
  plain.handle("/moved", testing::FileRoute(content));
  server.reply("/core/downloadfile",
               {.status = 302, .body = "", .headers = {{"Location", plain.url() + "/moved"}}});
  ASSERT_TRUE(c.downloadFile("/e2e", "generated.bin", moved.string(), message)) << message;
  EXPECT_TRUE(slurp(moved) == *content);
  EXPECT_EQ(plain.requests("/moved").back().header("Cookie"), "");

  // A version listed, downloaded and made live.
  RecordList metas, records;
  ASSERT_TRUE(c.getVersions("/e2e", "generated.bin", metas, records, message));
  ASSERT_EQ(records.size(), 1u);
  const std::string id = records[0]->at("id");
  const auto old = dir.path() / "old.bin";
  ASSERT_TRUE(c.downloadVersionedFile("/e2e", "generated.bin", id, old.string(), message));
  EXPECT_EQ(slurp(old), "old");
  EXPECT_TRUE(c.makeFileVersionLive("/e2e", "generated.bin", id, message));
  EXPECT_EQ(server.requests("/core/makeversionlive").back().param("fileid"), "v7");
}

}  // namespace
}  // namespace Harbex
