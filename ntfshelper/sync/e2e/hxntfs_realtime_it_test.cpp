// End to end: the built hxntfs with the realtime indexer enabled indexes a temporary external
// folder of the MongoDB-wire test server and pushes its changes to the stand-in receiver; the
// test plays the server's part by writing the records each push describes.
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "ntfshelper/sync/fs_sync_record.h"
#include "ntfshelper/sync/hx_realtime_file_scanner.h"
#include "ntfshelper/sync/testing/mongo_seed.h"
#include "ntfshelper/sync/testing/push_standin.h"
#include "ntfshelper/testing/raw_http.h"
#include "os/process_launcher.h"
#include "os/testing/process_checks.h"
#include "pkg/testenv/certs.h"
#include "pkg/testenv/testenv.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Nelvor::Sync;

constexpr Poco::UInt16 kPort = 42742;

struct Change {
  int act;
  int type;
  std::string rel;  // relative local path, "\" separators; "root" for the folder itself
  std::string parent;
  std::string name;
};

class RealtimeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    HX_REQUIRE_SERVER(uri, "HX_TEST_MONGO");
    seed_.emplace(fixtures::connect(uri), hx::testenv::UniqueName("e2e"));
    name_ = seed_->tag();
    fs::copy_file(HX_NTFS_PROGRAM, dir_.path() / "hxntfs");
    auto certs = hx::testenv::TestCerts::Make(dir_.path() / "certs");
    ASSERT_TRUE(certs) << certs.error();
    fs::copy_file(certs->client.cert, dir_.path() / "clientcert.pem");
    fs::copy_file(certs->ca.cert, dir_.path() / "clientca.pem");
    std::ofstream(dir_.path() / "realtimeconfig.ini")
        << "[databases]\nsyncdb=" << uri << "\nclouddb=" << uri << "\nsettingsdb=" << uri
        << "\n[misc]\nenable=1\nsleep=2\nskipregex=^skipme$\nsecuritykey=k\n";
    fs::create_directories(ext());
    ASSERT_TRUE(seed_->site("default", standin_.url()));
    ASSERT_TRUE(seed_->external("nelvorclouddb", name_, ext().string()));
  }
  void TearDown() override {
    if (child_) {
      child_->Kill();
      (void)child_->Wait();
    }
  }

  // Waits up to 90 s until the service's fixed port can be bound as the program binds it: the
  // program of another test run on this machine may still listen on it.
  static void waitForThePort() {
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until) {
      try {
        Poco::Net::ServerSocket probe;
        probe.bind(Poco::Net::SocketAddress("127.0.0.1", kPort), /*reuseAddress=*/true);
        return;
      } catch (const Poco::Exception&) {
        std::this_thread::sleep_for(200ms);
      }
    }
    ADD_FAILURE() << "port " << kPort << " stayed taken";
  }

  fs::path ext() const { return dir_.path() / "ext"; }
  std::string localRoot() const {
    std::string s = ext().string();
    for (char& c : s) c = c == '/' ? '\\' : c;
    return s;
  }
  void file(const std::string& rel, const std::string& text = "x") {
    fs::create_directories((ext() / rel).parent_path());
    std::ofstream(ext() / rel) << text;
  }
  std::string log() const {
    std::ifstream in(dir_.path() / "hxntfs.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The changes of the next push, waited for up to 20 s.
  std::vector<Change> nextPush() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      auto requests = standin_.requests();
      if (!requests.empty()) {
        standin_.clear();
        std::vector<Change> out;
        const std::regex chg(
            "<chg><act>(\\d)</act><type>(\\d)</type><localpath>([^<]*)</localpath><parent>"
            "([^<]*)</parent><name>([^<]*)</name></chg>");
        for (const auto& r : requests) {
          EXPECT_NE(r.body.find("<key>k</key>"), std::string::npos);
          for (std::sregex_iterator it(r.body.begin(), r.body.end(), chg), end; it != end; ++it) {
            std::string local = (*it)[3];
            EXPECT_EQ(local.rfind(localRoot() + "\\", 0), 0u) << local;
            out.push_back({std::stoi((*it)[1]), std::stoi((*it)[2]),
                           local.substr(localRoot().size() + 1), (*it)[4], (*it)[5]});
          }
        }
        return out;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no push arrived\n" << log();
    return {};
  }
  // What the server does with a push: its records become what the changes say.
  void serverApplies(const std::vector<Change>& changes) {
    for (const Change& c : changes) {
      Stored& s = stored_[c.rel];
      s.type = c.type;
      s.parent = c.parent;
      s.name = c.name;
      s.deleted = c.act == 3;
      s.size = c.type == 1 && !s.deleted
                   ? static_cast<std::int64_t>(fs::file_size(ext() / slashes(c.rel)))
                   : 0;
    }
    seed_->clear();
    ASSERT_TRUE(seed_->site("default", standin_.url()));
    ASSERT_TRUE(seed_->external("nelvorclouddb", name_, ext().string()));
    for (const auto& [rel, s] : stored_) {
      const std::string id =
          (rel == "root" ? pathId(toSlashes(localRoot())) : pathId(toSlashes(rel))).toString();
      const hx::mongo::Document doc =
          fixtures::pushedRecordDocument(s.type, s.size, id, s.deleted, s.name, s.parent);
      ASSERT_TRUE(seed_->insert("nelvorsyncdb", "records", doc));
    }
  }
  static std::string slashes(const std::string& rel) { return toSlashes(rel); }
  static std::map<std::string, std::pair<int, int>> byPath(const std::vector<Change>& changes) {
    std::map<std::string, std::pair<int, int>> out;
    for (const Change& c : changes) out[c.rel] = {c.act, c.type};
    return out;
  }

  struct Stored {
    int type = 0;
    std::string parent, name;
    bool deleted = false;
    std::int64_t size = 0;
  };
  hx::testenv::TestFolder dir_{"hxntfs-realtime"};
  fixtures::PushStandIn standin_;
  std::optional<fixtures::MongoSeed> seed_;
  std::string name_;
  std::map<std::string, Stored> stored_;
  std::unique_ptr<hx::os::ChildProcess> child_;
};

TEST_F(RealtimeEndToEnd, IndexesPushesChangesAndStops) {
  file("size.txt", "1");
  file("conv");
  file("del.txt");
  file("dfold/in.txt");
  file("keep/same.txt");
  file("~ignored.txt");
  file("skipme/s.txt");
  file(".hid/h.txt");

  waitForThePort();
  hx::os::LaunchOptions options;
  options.program = (dir_.path() / "hxntfs").string();
  options.capture_stdout = false;
  options.capture_stderr = false;
  auto child = hx::os::DefaultProcessLauncher().Launch(options);
  ASSERT_TRUE(child) << child.error().message();
  child_ = std::move(*child);

  // First pass: every addition.
  using P = std::pair<int, int>;
  std::vector<Change> first = nextPush();
  EXPECT_EQ(byPath(first), (std::map<std::string, P>{{"root", {1, 0}},
                                                     {"size.txt", {1, 1}},
                                                     {"conv", {1, 1}},
                                                     {"del.txt", {1, 1}},
                                                     {"dfold", {1, 0}},
                                                     {"dfold\\in.txt", {1, 1}},
                                                     {"keep", {1, 0}},
                                                     {"keep\\same.txt", {1, 1}}}))
      << log();
  serverApplies(first);

  // The next passes over the unchanged tree push nothing.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(standin_.requests().empty()) << standin_.requests().front().body;

  // Changes, some of which the indexer leaves out.
  std::ofstream(ext() / "size.txt") << "12345";
  fs::remove(ext() / "conv");
  fs::create_directories(ext() / "conv");
  fs::remove(ext() / "del.txt");
  fs::remove_all(ext() / "dfold");
  file("~another.txt");
  file("skipme/new.txt");
  file(".hid/new.txt");
  file("keep/.hidden/x.txt");
  std::vector<Change> second = nextPush();
  EXPECT_EQ(byPath(second), (std::map<std::string, P>{{"size.txt", {2, 1}},
                                                      {"conv", {2, 0}},
                                                      {"del.txt", {3, 1}},
                                                      {"dfold", {3, 0}},
                                                      {"dfold\\in.txt", {3, 1}}}))
      << log();
  serverApplies(second);

  // A deleted file back again is an update of its record.
  file("del.txt", "back");
  std::vector<Change> third = nextPush();
  EXPECT_EQ(byPath(third), (std::map<std::string, P>{{"del.txt", {2, 1}}})) << log();

  const auto status = hx::ntfs::testing::RawHttp(kPort, "GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(status.body.find("<realtime>1</realtime><username>"), std::string::npos);
  EXPECT_NE(status.body.find("<realtime_record><path>/EXTERNAL/" + name_ + "</path><fspath>" +
                             localRoot() + "</fspath>"),
            std::string::npos)
      << status.body;

  const auto began = std::chrono::steady_clock::now();
  ::kill(child_->Pid(), SIGTERM);
  (void)child_->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(child_->ExitCode(), std::optional<int>(0));
  child_.reset();
}

// A reply nested far deeper than any the server sends does not parse: the program logs so, keeps
// its changes and pushes them again at its next pass.
TEST_F(RealtimeEndToEnd, ADeepReplyIsAParseFailureAndTheProgramRunsOn) {
  seed_->clear();
  ASSERT_TRUE(seed_->site("default", standin_.url("deep")));
  ASSERT_TRUE(seed_->external("nelvorclouddb", name_, ext().string()));
  file("a.txt");
  waitForThePort();
  hx::os::LaunchOptions options;
  options.program = (dir_.path() / "hxntfs").string();
  options.capture_stdout = false;
  options.capture_stderr = false;
  auto child = hx::os::DefaultProcessLauncher().Launch(options);
  ASSERT_TRUE(child) << child.error().message();
  child_ = std::move(*child);

  const std::vector<Change> first = nextPush();
  ASSERT_FALSE(first.empty());
  const std::vector<Change> again = nextPush();
  EXPECT_EQ(byPath(again), byPath(first)) << log();
  EXPECT_EQ(::kill(child_->Pid(), 0), 0);
  EXPECT_NE(log().find("Error: Failed to Push Changes! Failed Parsing Error"), std::string::npos)
      << log();
}

}  // namespace
