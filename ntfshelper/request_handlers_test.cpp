#include "ntfshelper/request_handlers.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "ntfshelper/hx_ntfs_server.h"
#include "ntfshelper/testing/log_capture.h"
#include "ntfshelper/testing/raw_http.h"
#include "os/system_info.h"
#include "os/testing/fake_access_check.h"
#include "os/testing/fake_file_security.h"
#include "os/testing/fake_share_lock.h"
#include "os/testing/platform.h"
#include "platform/util/path.h"

namespace {

namespace fs = std::filesystem;
using hx::ntfs::testing::LogCapture;

constexpr std::uint32_t kRead = 0x00120089;

using Reply = hx::ntfs::testing::RawReply;

// The helper's front on a free port of 127.0.0.1, over scripted rights, owners and locks.
class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(30000, "k3y"); }
  void TearDown() override {
    Stop();
    fs::remove_all(dir_);
  }

  void Start(Poco::Int64 expiry, const std::string& key) {
    dir_ = fs::temp_directory_path() / ("request_handlers_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
    file_ = (dir_ / "doc.txt").string();
    std::ofstream(file_) << "x";
    settings_.helperKey = key;
    settings_.cacheExpiry = expiry;
    access_.AddAccount("ann", 1000);
    locks_ = std::make_unique<Helper::HXLockManager>(share_);
    rights_ = std::make_unique<NtfsRights>(access_, security_, false);
    context_ =
        std::make_unique<HelperContext>(settings_, PathMap{{"/ext", "/srv"}}, *locks_, *rights_);
    server_ = startHelperServer(*context_, "127.0.0.1", 0);
  }
  void Stop() {
    if (!server_) return;
    server_->stop();
    context_->waitForRequests();
    server_.reset();
  }

  // Sends `request` as it stands and reads the reply until the server closes.
  Reply Raw(const std::string& request) {
    return hx::ntfs::testing::RawHttp(server_->port(), request);
  }
  Reply Get(const std::string& target) {
    return Raw("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  Reply Post(const std::string& target, const std::string& body) {
    return Raw("POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  fs::path dir_;
  std::string file_;
  HelperSettings settings_;
  hx::os::testing::FakeAccessCheck access_;
  hx::os::testing::FakeFileSecurity security_;
  hx::os::testing::FakeShareLock share_;
  std::unique_ptr<Helper::HXLockManager> locks_;
  std::unique_ptr<NtfsRights> rights_;
  std::unique_ptr<HelperContext> context_;
  std::unique_ptr<HelperServer> server_;
};

const char kEmptyCheck[] =
    "<ntfscheck><result><perm></perm><status>ok</status><version>19.1</version></result>"
    "</ntfscheck>";

TEST_F(FrontTest, RoutesTheRawTargetByPrefix) {
  const struct {
    const char* request;
    const char* body_starts;  // nullptr: the 404 reply
  } kCases[] = {
      {"GET / HTTP/1.1\r\n\r\n", nullptr},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", nullptr},
      {"GET /Check HTTP/1.1\r\n\r\n", nullptr},  // case-sensitive
      {"GET /%zz HTTP/1.1\r\n\r\n", nullptr},    // no valid URI
      {"GET /check HTTP/1.1\r\n\r\n", kEmptyCheck},
      {"GET /checking?x=1 HTTP/1.1\r\n\r\n", kEmptyCheck},
      {"GET /checkmulti?path0=x HTTP/1.1\r\n\r\n", "<ntfscheck><meta><version>19.1</version>"},
      {"GET /checkmultiple HTTP/1.1\r\n\r\n", "<ntfscheck><meta>"},
      {"GET /status?ignored=1 HTTP/1.1\r\n\r\n", "<helperstatus><meta>"},
      {"POST /status HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "<helperstatus><meta>"},
      {"HEAD /setowner HTTP/1.1\r\n\r\n", ""},
      {"GET /setowner HTTP/1.1\r\n\r\n", "<ntfssetowner>"},
      {"GET /lockedx HTTP/1.1\r\n\r\n", "<locked>"},
      {"GET /filelock HTTP/1.1\r\n\r\n", "<filelock>"},
  };
  for (const auto& c : kCases) {
    const Reply r = Raw(c.request);
    if (c.body_starts == nullptr) {
      EXPECT_NE(r.head.find("HTTP/1.1 404"), std::string::npos) << c.request << r.head;
      EXPECT_NE(r.head.find("Content-Type: text/html"), std::string::npos) << c.request;
      EXPECT_EQ(r.body, "404 Sorry, Page Not Found!") << c.request;
    } else {
      EXPECT_NE(r.head.find("HTTP/1.1 200"), std::string::npos) << c.request << r.head;
      EXPECT_TRUE(r.body.starts_with(c.body_starts)) << c.request << " gave " << r.body;
    }
  }
}

// A connection still reading its request when the stop begins must not get a handler once the
// stop has returned, when the cache, the locks and the worker may already be gone.
TEST_F(FrontTest, StopEndsAConnectionStillReadingItsRequest) {
  HX_SKIP_UNDER_WINE("shutting a socket down does not end a receive another thread waits in, so "
                     "the stop waits for the connection's receive time-out");
  Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", server_->port()));
  client.setReceiveTimeout(Poco::Timespan(30, 0));
  const std::string head = "GET /check?path=/ext/doc.txt&user=ann HTTP/1.1\r\nHo";
  client.sendBytes(head.data(), static_cast<int>(head.size()));
  // Wait until a connection thread has taken the connection and reads its request.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server_->currentConnections() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(server_->currentConnections(), 1);
  auto stopped = std::async(std::launch::async, [&] { Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const std::string rest = "st: x\r\n\r\n";
  std::string reply;
  try {
    client.sendBytes(rest.data(), static_cast<int>(rest.size()));
    char buf[4096];
    int n;
    while ((n = client.receiveBytes(buf, sizeof buf)) > 0) reply.append(buf, n);
  } catch (const Poco::Exception&) {
    // reset by the stopped server: no reply either
  }
  EXPECT_EQ(reply, "");
}

TEST_F(FrontTest, ASecondServerCannotShareThePort) {
  EXPECT_THROW(startHelperServer(*context_, "127.0.0.1", server_->port()), Poco::Exception);
  EXPECT_EQ(Get("/check").body, kEmptyCheck);
}

TEST_F(FrontTest, RepliesAreOneLineClosedWithoutLength) {
  const Reply r = Get("/check");  // the watchdog's probe
  EXPECT_EQ(r.body, kEmptyCheck);
  EXPECT_NE(r.head.find("Content-Type: text/xml"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("Connection: Close"), std::string::npos) << r.head;
  EXPECT_EQ(r.head.find("Content-Length"), std::string::npos) << r.head;
  EXPECT_EQ(r.head.find("Transfer-Encoding"), std::string::npos) << r.head;
}

TEST_F(FrontTest, ChecksShareTheRightsCache) {
  LogCapture log;
  access_.Grant(Nelvor::Util::nativePath("\\srv\\a.txt"), "ann", kRead);  // /ext/a.txt mapped
  const std::string readDoc =
      "<ntfscheck><result><perm>r</perm><status>ok</status><version>19.1</version></result>"
      "</ntfscheck>";
  EXPECT_EQ(Get("/check?path=/ext/a.txt&user=ann").body, readDoc);
  EXPECT_EQ(Get("/check?PATH=/ext/a.txt&User=ann&path=ignored").body, readDoc);
  EXPECT_EQ(access_.checks(), 1);
  EXPECT_TRUE(log.has("name: ann path: \\srv\\a.txt returned: r"));
  EXPECT_TRUE(log.has("name: ann path: \\srv\\a.txt cached: r"));
  // /checkmulti answers from the entry /check made, under the same key.
  EXPECT_EQ(Post("/checkmulti?user=zed", "user=ann&count=1&path0=%2Fext%2Fa.txt").body,
            "<ntfscheck><meta><version>19.1</version></meta><result><count>1</count>"
            "<permpath_0>\\srv\\a.txt</permpath_0><permstatus_0>r</permstatus_0></result>"
            "</ntfscheck>");
  EXPECT_EQ(access_.checks(), 1);
  EXPECT_TRUE(log.has("multicheck: name: ann path: \\srv\\a.txt cached: r"));
  // An empty answer is never cached.
  Get("/check?path=/none&user=ann");
  Get("/check?path=/none&user=ann");
  EXPECT_EQ(access_.checks(), 3);
}

TEST_F(FrontTest, CacheEntriesExpire) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kExpiry = std::chrono::milliseconds(1000);
  Stop();
  Start(kExpiry.count(), "k3y");
  // A second request within the expiry is answered from the cache. On a loaded machine a pair
  // can take longer than that, so pairs are tried (each on a file of its own) until one fits.
  bool paired = false;
  for (int attempt = 0; attempt < 5 && !paired; ++attempt) {
    const std::string name = "a" + std::to_string(attempt) + ".txt";
    const std::string target = "/check?path=/ext/" + name + "&user=ann";
    access_.Grant(Nelvor::Util::nativePath("\\srv\\" + name), "ann", kRead);
    const int before = access_.checks();
    const auto start = Clock::now();
    Get(target);
    Get(target);
    const auto answered = Clock::now();
    if (answered - start >= kExpiry) continue;
    paired = true;
    EXPECT_EQ(access_.checks(), before + 1);
    // Once the expiry has passed (the entry was made before the pair was answered), the rights
    // are checked again.
    std::this_thread::sleep_until(answered + kExpiry + std::chrono::milliseconds(100));
    Get(target);
    EXPECT_EQ(access_.checks(), before + 2);
  }
  EXPECT_TRUE(paired) << "no two requests within " << kExpiry.count() << " ms in five tries";
}

TEST_F(FrontTest, CheckMultiKeepsWhatItHadAndEscapesPaths) {
  LogCapture log;
  access_.Grant(Nelvor::Util::nativePath("\\srv\\R&D <1>\\q&#x41;.txt"), "ann", kRead);
  const Reply r = Post("/checkmulti",
                       "user=ann&count=3&path0=%2Fext%2FR%26D+%3C1%3E%2Fq%26%23x41%3B.txt"
                       "&path1=%2Fmissing");
  EXPECT_EQ(r.body,
            "<ntfscheck><meta><version>19.1</version></meta><result><count>3</count>"
            "<permpath_0>\\srv\\R&amp;D &lt;1&gt;\\q&amp;#x41;.txt</permpath_0>"
            "<permstatus_0>r</permstatus_0><permpath_1>\\missing</permpath_1>"
            "<permstatus_1></permstatus_1></result></ntfscheck>");
  EXPECT_EQ(log.count("Unknown Exception in Multi Check "), 1);
  for (const char* count : {"0", "-4", "many"}) {
    EXPECT_EQ(Post("/checkmulti", std::string("user=ann&count=") + count).body,
              "<ntfscheck><meta><version>19.1</version></meta><result><count>" +
                  std::to_string(std::atoi(count)) + "</count></result></ntfscheck>");
  }
  // No field limit for /checkmulti.
  std::string many = "user=ann&count=150";
  for (int i = 0; i < 150; ++i) many += "&path" + std::to_string(i) + "=p";
  EXPECT_NE(Post("/checkmulti", many).body.find("<permpath_149>p</permpath_149>"),
            std::string::npos);
}

TEST_F(FrontTest, GuardedEndpointsNeedTheHelperKey) {
  LogCapture log;
  const struct {
    std::string target;
    const char* refused;
    const char* logged;
  } kCases[] = {
      {"/filelock?path=" + file_ + "&op=lock&context=c",
       "<filelock><result><status>0</status><lockstatus></lockstatus></result></filelock>",
       "filelock operation: Malformed Request, Check Helper Key "},
      {"/locked?path=" + file_, "<locked><result><status>0</status></result></locked>",
       "locked: Malformed Request Check Helper Key "},
      {"/setowner?path=" + file_ + "&user=ann",
       "<ntfssetowner><result><status>0</status></result></ntfssetowner>",
       "setowner: Malformed Set Owner Request, Check Helper Key "},
  };
  for (const auto& c : kCases) {
    for (const char* key : {"", "&key=K3Y", "&key=k3", "&key=k3y2", "&key="}) {
      log.clear();
      EXPECT_EQ(Get(c.target + key).body, c.refused) << c.target << key;
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged}) << c.target << key;
    }
  }
  EXPECT_EQ(share_.opens(), 0);
  EXPECT_FALSE(security_.OwnerOf(file_));
  // The parameter's name is compared without regard to case, its value exactly.
  EXPECT_EQ(Get("/locked?path=" + file_ + "&KEY=k3y").body,
            "<locked><result><status>1</status></result></locked>");
}

TEST_F(FrontTest, EmptyConfiguredKeyRefusesEveryRequest) {
  Stop();
  Start(30000, "");
  for (const char* key : {"", "&key=", "&key=x"}) {
    EXPECT_EQ(Get("/locked?path=" + file_ + key).body,
              "<locked><result><status>0</status></result></locked>");
  }
  EXPECT_EQ(share_.opens(), 0);
}

TEST_F(FrontTest, FileLockOperations) {
  LogCapture log;
  const std::string base = "/filelock?key=k3y&context=web&path=" + file_;
  const auto doc = [](int status, const std::string& lock) {
    return "<filelock><result><status>" + std::to_string(status) + "</status><lockstatus>" + lock +
           "</lockstatus></result></filelock>";
  };
  EXPECT_EQ(Get(base + "&op=status").body, doc(0, ""));
  EXPECT_EQ(Get(base + "&op=lock&allowread=false").body, doc(1, ""));
  EXPECT_EQ(Get(base + "&op=lock&allowread=0").body, doc(1, ""));  // the first lock stays
  EXPECT_EQ(Get(base + "&op=status").body, doc(1, "RAL"));
  EXPECT_EQ(Get("/status").body.find("<filelocks>1</filelocks>") != std::string::npos, true);
  EXPECT_EQ(Get(base + "&op=LOCK").body, doc(0, ""));
  EXPECT_EQ(Get(base + "&op=unlock").body, doc(1, ""));
  EXPECT_EQ(Get(base + "&op=unlock").body, doc(1, ""));
  EXPECT_EQ(Get(base + "&op=lock&allowread=0").body, doc(1, ""));
  EXPECT_EQ(Get(base + "&op=status").body, doc(1, "RDL"));
  EXPECT_TRUE(log.has("filelock op:status path: " + file_ +
                      " context: web allowread: 0 result: 1 lockstatus: RDL"));
  EXPECT_EQ(Get("/filelock?key=k3y&context=c&op=lock&path=" + dir_.string()).body, doc(0, ""));
  EXPECT_EQ(Get("/filelock?key=k3y&op=lock&path=" + file_).body, doc(0, ""));  // no context
}

TEST_F(FrontTest, LockedProbesWithoutTouchingTheTable) {
  LogCapture log;
  EXPECT_EQ(Get("/locked?key=k3y&path=" + file_).body,
            "<locked><result><status>1</status></result></locked>");
  EXPECT_TRUE(log.has("islocked:  path: " + file_ + " result: 1"));
  EXPECT_EQ(locks_->size(), 0u);
  EXPECT_EQ(share_.held(), 0);
  EXPECT_EQ(Get("/locked?key=k3y&path=" + dir_.string()).body,
            "<locked><result><status>0</status></result></locked>");
  // A held lock stays held after a probe of its path.
  Get("/filelock?key=k3y&context=c&op=lock&path=" + file_);
  EXPECT_EQ(Get("/locked?key=k3y&path=" + file_).body,
            "<locked><result><status>1</status></result></locked>");
  EXPECT_EQ(locks_->size(), 1u);
  EXPECT_EQ(share_.held(), 1);
}

TEST_F(FrontTest, SetOwnerUsesThePathAsReceived) {
  LogCapture log;
  security_.AddPath("/ext/a.txt", {"earlier"});
  EXPECT_EQ(Get("/setowner?key=k3y&user=ann&path=/ext/a.txt").body,
            "<ntfssetowner><result><status>1</status></result></ntfssetowner>");
  EXPECT_EQ(security_.OwnerOf("/ext/a.txt"), 1000u);  // not mapped through the path map
  EXPECT_TRUE(log.has("setowner: name: ann path: /ext/a.txt result: 1"));
  EXPECT_EQ(Get("/setowner?key=k3y&user=bob&path=/ext/a.txt").body,
            "<ntfssetowner><result><status>0</status></result></ntfssetowner>");
}

class FakeWorker : public RealtimeWorker {
 public:
  void start() override {}
  void stop() override {}
  std::string statusText() override {
    entered.set_value();
    release.get_future().wait();
    return "<realtime_record><path>/EXT/R&amp;D</path></realtime_record>";
  }
  std::promise<void> entered;
  std::promise<void> release;
};

TEST_F(FrontTest, StatusShowsAccountLocksAndTheRealtimeWorker) {
  auto account = hx::os::DefaultSystemInfo().ProcessAccountName();
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(Get("/status").body,
            "<helperstatus><meta><version>19.1</version><realtime>0"
            "</realtime><username>" +
                *account +
                "</username><filelocks>0</filelocks></meta>"
                "</helperstatus>");
  auto worker = std::make_shared<FakeWorker>();
  context_->publishRealtime(worker);
  auto reply = std::async(std::launch::async, [&] { return Get("/status"); });
  worker->entered.get_future().wait();
  // The stop waits for the request in flight before the worker may go.
  auto waited = std::async(std::launch::async, [&] { server_->stop(); });
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  worker->release.set_value();
  waited.get();
  EXPECT_EQ(reply.get().body,
            "<helperstatus><meta><version>19.1</version><realtime>1</realtime><username>" +
                *account +
                "</username><filelocks>0</filelocks></meta><realtime_record><path>/EXT/R&amp;D"
                "</path></realtime_record></helperstatus>");
  server_.reset();
}

}  // namespace
