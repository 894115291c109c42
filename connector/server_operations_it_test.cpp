// A host's session of server operations end to end over HTTPS through the authenticating proxy,
// on a connector built from session cookies, each request checked in the server's record.
#include <Poco/Event.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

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
using testing::CommandReply;

TEST(ServerOperationsEndToEndTest, HostSessionHttpsThroughTheAuthenticatingProxy) {
  HX_REQUIRE_SERVER(proxyUrl, "HX_TEST_PROXY_AUTH");
  hx::testenv::TestFolder dir("serverops-e2e");
  auto tls = testing::ClientTls::Make(dir.path());
  ASSERT_TRUE(tls) << tls.error();
  testing::WorkingDirectory here(dir.path());
  initializeSSL("CLIENT_USE", "VERIFY_STRICT");
  const auto local = dir.path() / "report.txt";
  std::ofstream(local, std::ios::binary) << std::string(10, 'x');

  ApiTestServer server({.tls = tls->serverFiles()});
  ASSERT_TRUE(server.running());
  testing::MultipartReceiver receiver;
  auto gate = std::make_shared<testing::Gate>();
  auto accept = receiver.handler();
  std::atomic<int> chunks{0};
  server.handle("/upload", [&](const testing::RecordedRequest& r) {
    auto reply = accept(r);
    if (chunks++ == 1) reply.hold = gate;
    return reply;
  });
  for (const char* path :
       {"/app/explorer/createfolder", "/app/explorer/fileexists", "/app/explorer/renamefile",
        "/app/explorer/copyfile", "/core/lock", "/core/unlock", "/app/explorer/deletefile",
        "/core/addsettofileobject", "/core/saveattributevalues"}) {
    server.reply(path, {.body = CommandReply("1", "1")});
  }
  server.reply("/app/pelmoraplus/quickshare", {.body = "<r><share><id>S9</id></share></r>"});
  server.reply("/core/getsharedlink", {.body = CommandReply("1", "https://h/s/S9")});
  server.reply("/core/addusertoshare", {.body = CommandReply("1", "")});
  server.reply("/core/dosearch", {.body = "<r><entry><name>r.txt</name></entry></r>"});
  server.reply("/core/sendsharetoemail",
               {.body = "<r><emailstatus><status>1</status></emailstatus></r>"});

  ConfigMap settings{{"url", server.url()}};
  auto map = std::make_shared<ConfigMap>(testing::AddProxySettings(settings, proxyUrl));
  HXConnector c(ConnectorConfig{.configMaps = {map},
                                .clientName = "HxTest",
                                .cookies = {Poco::Net::HTTPCookie("sid", "s1")}});

  ASSERT_TRUE(c.createRemoteFolder("e2e", "/", "2026-12-18%2005:00:00"));
  ASSERT_TRUE(c.remoteFileExists("/e2e"));
  Poco::Event cancel;
  std::string message;
  auto upload = std::async(std::launch::async, [&] {
    return c.chunkedUploadFile("/e2e", local.string(), message, cancel, "app", 4, "", "");
  });
  while (!gate->waiting()) std::this_thread::yield();
  std::map<std::string, int> progress;
  c.getUploadProgress(progress);
  EXPECT_EQ(progress, (std::map<std::string, int>{{"/e2e/report.txt", 40}}));
  gate->release();
  ASSERT_TRUE(upload.get()) << message;
  EXPECT_EQ(receiver.file("/e2e/report.txt")->bytes, std::string(10, 'x'));

  ASSERT_TRUE(c.renameRemoteFile("/e2e", "report.txt", "r.txt"));
  ASSERT_TRUE(c.copyRemoteFile("/e2e", "r.txt", "/e2e/copy"));
  ASSERT_TRUE(c.lockFile("/e2e/r.txt", 1));
  RecordList shares, metas;
  ASSERT_TRUE(c.quickShare("/e2e/r.txt", shares, metas));
  ASSERT_EQ(shares.size(), 1u);
  std::string link;
  ASSERT_TRUE(c.getSharedLink("/e2e/r.txt", link));
  EXPECT_EQ(link, "https://h/s/S9");
  RecordList records;
  ASSERT_TRUE(c.addUserToShare("S9", "bob", records));
  RecordList entries;
  ASSERT_TRUE(c.doSearch("r.txt", "/e2e", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, std::nullopt, {}, 0, std::nullopt,
                         std::nullopt, false, entries, metas));
  EXPECT_EQ(entries.size(), 1u);
  ASSERT_TRUE(c.addMetaDatasetToFileObject("/e2e/r.txt", "M1", message));
  ASSERT_TRUE(c.saveMetaDataAttributeValues("/e2e/r.txt", "M1", 1, {{"a1", "v"}}, message));
  ASSERT_TRUE(
      c.sendShareToEmail("me", "bob@x", "r", "/e2e/r.txt", link, "hi", "1", "me", "u1", message));
  ASSERT_TRUE(c.unlockFile("/e2e/r.txt"));
  ASSERT_TRUE(c.deleteRemoteFile("/e2e", "r.txt"));

  auto body = [&](const std::string& path) {
    const auto sent = server.requests(path);
    return sent.empty() ? std::string("<none>") : sent.back().body;
  };
  EXPECT_EQ(body("/app/explorer/createfolder"), "path=%2F&name=e2e&date=2026-12-18%2005:00:00");
  EXPECT_EQ(body("/app/explorer/fileexists"), "file=%2Fe2e");
  EXPECT_EQ(body("/app/explorer/renamefile"), "path=%2Fe2e&name=report.txt&newname=r.txt");
  EXPECT_EQ(body("/app/explorer/copyfile"), "path=%2Fe2e&name=r.txt&copyto=%2Fe2e%2Fcopy");
  EXPECT_EQ(body("/core/lock"), "path=%2Fe2e%2Fr.txt&readlock=1");
  EXPECT_EQ(body("/app/pelmoraplus/quickshare"), "sharelocation=%2Fe2e%2Fr.txt");
  EXPECT_EQ(server.requests("/core/getsharedlink").at(0).target,
            "/core/getsharedlink?sharelocation=%2Fe2e%2Fr.txt");
  EXPECT_EQ(body("/core/addusertoshare"), "userid=bob&shareid=S9");
  EXPECT_EQ(body("/core/addsettofileobject"), "fullpath=%2Fe2e%2Fr.txt&setid=M1");
  EXPECT_EQ(body("/core/saveattributevalues"),
            "fullpath=%2Fe2e%2Fr.txt&setid=M1&a1=v&attributes_total=1");
  EXPECT_EQ(body("/core/unlock"), "path=%2Fe2e%2Fr.txt");
  EXPECT_EQ(body("/app/explorer/deletefile"), "path=%2Fe2e&name=r.txt");
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("Cookie"), "sid=s1") << r.path;
}

}  // namespace
}  // namespace Harbex
