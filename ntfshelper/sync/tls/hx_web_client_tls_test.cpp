// The change push over HTTPS, with the process's client TLS set up as hxntfs sets it up, against
// an in-process HTTPS receiver. The client side of TLS is process-wide, so these tests have a
// program of their own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "ntfshelper/client_ssl.h"
#include "ntfshelper/sync/hx_web_client.h"
#include "ntfshelper/testing/log_capture.h"
#include "pkg/testenv/certs.h"
#include "platform/util/bounded_read.h"
#include "platform/util/uuid_text.h"

namespace {

namespace fs = std::filesystem;
using namespace Nelvor::Sync;

constexpr char kAccepted[] =
    "<commands><command><type>t</type><message></message><result>1</result></command>"
    "</commands>";

// An HTTPS receiver with one certificate, accepting every document; or answering each with a
// reply of the test's, or with `endless` bytes of white space, counting what it got sent.
class Receiver {
 public:
  explicit Receiver(const hx::testenv::CertFiles& cert, std::string reply = kAccepted,
                    std::size_t endless = 0)
      : reply_(std::move(reply)) {
    srv_ = std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str());
    srv_->Post("/app/sync/pushexternalchanges", [this, endless](const httplib::Request& req,
                                                                httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      if (endless == 0) {
        res.set_content(reply_, "text/xml");
        return;
      }
      res.set_content_provider(endless, "text/xml",
                               [this](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                 const std::string block(std::min<std::size_t>(length, 65536), ' ');
                                 if (!sink.write(block.data(), block.size())) return false;
                                 sent_ += block.size();
                                 return true;
                               });
    });
    port_ = srv_->bind_to_any_port("127.0.0.1");
    if (port_ > 0) {
      thread_ = std::thread([this] {
        srv_->listen_after_bind();
        listened_ = true;
      });
    }
  }
  ~Receiver() { stop(); }
  void stop() {
    if (port_ > 0) {
      // A stop before the accept loop runs would be lost.
      while (!srv_->is_running() && !listened_) std::this_thread::yield();
      srv_->stop();
    }
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& scheme = "https") const {
    return scheme + "://localhost:" + std::to_string(port_);
  }
  std::size_t received() {
    std::lock_guard lock(mu_);
    return bodies_.size();
  }
  void answer(std::string reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  std::size_t sent() const { return sent_; }

 private:
  std::string reply_;
  std::atomic<std::size_t> sent_{0};
  std::unique_ptr<httplib::SSLServer> srv_;
  int port_ = -1;
  std::atomic<bool> listened_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

class PushTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new hx::testenv::TestFolder("push-tls");
    auto certs = hx::testenv::TestCerts::Make(folder_->path() / "certs");
    ASSERT_TRUE(certs) << certs.error();
    certs_ = new hx::testenv::TestCerts(*certs);
    fs::copy_file(certs->client.cert, folder_->path() / "clientcert.pem");
    fs::copy_file(certs->ca.cert, folder_->path() / "clientca.pem");
    // hxntfs runs in its program folder, where the two files lie.
    ASSERT_EQ(::chdir(folder_->str().c_str()), 0);
    initializeClientSSL("");
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete folder_;
  }
  void SetUp() override {
    ASSERT_TRUE(db_.connect());
    folder.database = "nelvorsyncdb";
    folder.virtualPath = "/EXTERNAL/P";
    folder.localPath = "D:\\P";
    auto r = std::make_shared<FSSyncRecord>(Nelvor::Util::createUUIDFromString("a.txt"), 1, "a.txt",
                                            "/EXTERNAL/P", "/EXTERNAL/P/a.txt", 1, 0, "", "", "",
                                            "", "", "a.txt", kNewRecordSyncStatus);
    Nelvor::DataSync::DataSyncRecordPtr base = r;
    store.addNewRecord(base);
  }

  static hx::testenv::TestFolder* folder_;
  static hx::testenv::TestCerts* certs_;
  FSSyncDB db_{"absent-realtimeconfig.ini"};
  ExternalFolder folder;
  Nelvor::DataSync::DataSyncStore store{"sync", "", "server"};
};

hx::testenv::TestFolder* PushTlsTest::folder_ = nullptr;
hx::testenv::TestCerts* PushTlsTest::certs_ = nullptr;

TEST_F(PushTlsTest, VerifiedServerAcceptsWhateverTheSchemeCase) {
  Receiver receiver(certs_->server);
  for (const char* scheme : {"https", "HTTPS"}) {
    SCOPED_TRACE(scheme);
    folder.serverUrl = receiver.url(scheme);
    Nelvor::DataSync::DataSyncRecordPtr again = store.getRecord(0);
    store.markRecordAsDirty(again);
    EXPECT_TRUE(HXWebClient().pushChanges(folder, store, db_));
    EXPECT_TRUE(store.getDirtyRecords().empty());
  }
  EXPECT_EQ(receiver.received(), 2u);
}

TEST_F(PushTlsTest, CertificatesTheClientMustRefuse) {
  for (const auto* cert :
       {&certs_->wrong_host, &certs_->expired, &certs_->self_signed, &certs_->other_signed}) {
    SCOPED_TRACE(cert->cert);
    Receiver receiver(*cert);
    hx::ntfs::testing::LogCapture log;
    folder.serverUrl = receiver.url();
    EXPECT_FALSE(HXWebClient().pushChanges(folder, store, db_));
    EXPECT_EQ(store.getDirtyRecords().size(), 1u);
    EXPECT_TRUE(log.has("FAILED TO PUSH CHANGES to SERVER! ")) << log.lines().back();
    EXPECT_EQ(receiver.received(), 0u);
  }
}

// A reply nested far deeper than any the server sends is a reply that does not parse: the push
// fails with the changes kept, and the next push goes out as usual.
TEST_F(PushTlsTest, ADeepReplyIsAParseFailureAndPushingRunsOn) {
  std::string deep = "<commands>";
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  Receiver receiver(certs_->server, deep);
  folder.serverUrl = receiver.url();
  {
    hx::ntfs::testing::LogCapture log;
    EXPECT_FALSE(HXWebClient().pushChanges(folder, store, db_));
    EXPECT_TRUE(log.has("Error: Failed to Push Changes! Failed Parsing Error"));
    EXPECT_TRUE(log.has("Error: Failed to Push Changes: "));
  }
  EXPECT_EQ(store.getDirtyRecords().size(), 1u);
  receiver.answer(kAccepted);
  EXPECT_TRUE(HXWebClient().pushChanges(folder, store, db_));
  EXPECT_TRUE(store.getDirtyRecords().empty());
  EXPECT_EQ(receiver.received(), 2u);
}

// A reply past the bound is not read to its end: the push gives up on it once the bound is
// passed, as on a reply that does not parse.
TEST_F(PushTlsTest, AReplyBeyondTheBoundIsRefusedWithoutReadingItWhole) {
  constexpr std::size_t kLength = 4 * Nelvor::Util::kMaxReplyBytes;
  Receiver receiver(certs_->server, "", kLength);
  folder.serverUrl = receiver.url();
  hx::ntfs::testing::LogCapture log;
  EXPECT_FALSE(HXWebClient().pushChanges(folder, store, db_));
  EXPECT_TRUE(log.has("Error: Failed to Push Changes! Failed Parsing Error"));
  EXPECT_EQ(store.getDirtyRecords().size(), 1u);
  // Once the client has closed the connection the receiver's writes fail and it stops.
  receiver.stop();
  EXPECT_EQ(receiver.received(), 1u);
  EXPECT_LT(receiver.sent(), 2 * Nelvor::Util::kMaxReplyBytes);
}

}  // namespace
