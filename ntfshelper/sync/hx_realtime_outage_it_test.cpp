// Outages of the realtime indexer: the scanner's thread runs in process over a folder that gets
// new files at a steady pace, its records in a MongoDB-wire server of the test's own, its pushes
// going to the test, which plays the server's part and writes the records each push describes.
// Mid-run the database restarts, or the push target goes away and comes back. At the end every
// file has been stored once: none was lost, and none that was stored came again.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "ntfshelper/sync/fs_sync_record.h"
#include "ntfshelper/sync/hx_realtime_file_scanner.h"
#include "ntfshelper/sync/testing/mongo_seed.h"
#include "ntfshelper/testing/log_capture.h"
#include "pkg/testenv/certs.h"
#include "pkg/testenv/private_servers.h"
#include "pkg/testenv/testenv.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Nelvor::Sync;

// The server's part: takes the pushes at /app/sync/pushexternalchanges, writes the record each
// change describes into the database (one upsert by record id) and answers "accepted" only when
// every write went in. Close takes it off its port (the indexer's connections are refused);
// Open puts it back on the same port.
class ServerRole {
 public:
  ServerRole(const std::string& mongoUri, std::string database, std::string localRoot,
             fs::path ext)
      : client_(fixtures::connect(mongoUri)),
        database_(std::move(database)),
        localRoot_(std::move(localRoot)),
        ext_(std::move(ext)) {}
  ~ServerRole() { Close(); }

  bool Open() {
    Close();
    server_ = std::make_unique<httplib::Server>();
    server_->Post("/app/sync/pushexternalchanges",
                  [this](const httplib::Request& req, httplib::Response& res) {
                    const bool ok = Apply(req.body);
                    res.set_content(std::string("<commands><command><type>pushexternalchanges"
                                                "</type><message>") +
                                        (ok ? "" : "database unavailable") +
                                        "</message><result>" + (ok ? "1" : "0") +
                                        "</result></command></commands>",
                                    "text/xml");
                  });
    if (port_ == 0) {
      port_ = server_->bind_to_any_port("127.0.0.1");
      if (port_ <= 0) return false;
    } else if (!server_->bind_to_port("127.0.0.1", port_)) {
      return false;
    }
    // Bound means listening: connections wait in the backlog until the loop takes them.
    thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
    return true;
  }
  void Close() {
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Per relative path ("root" for the folder itself): how often a change of it was stored.
  std::map<std::string, int> Stored() {
    std::lock_guard lock(mu_);
    return stored_;
  }
  int Refused() const { return refused_; }

 private:
  bool Apply(const std::string& body) {
    static const std::regex chg(
        "<chg><act>(\\d)</act><type>(\\d)</type><localpath>([^<]*)</localpath><parent>"
        "([^<]*)</parent><name>([^<]*)</name></chg>");
    bool all = true;
    for (std::sregex_iterator it(body.begin(), body.end(), chg), end; it != end; ++it) {
      const int act = std::stoi((*it)[1]);
      const int type = std::stoi((*it)[2]);
      const std::string local = (*it)[3];
      const std::string parent = (*it)[4];
      const std::string name = (*it)[5];
      if (local.rfind(localRoot_ + "\\", 0) != 0) {
        ADD_FAILURE() << "a change outside the folder: " << local;
        continue;
      }
      const std::string rel = local.substr(localRoot_.size() + 1);
      const std::string id =
          (rel == "root" ? pathId(toSlashes(localRoot_)) : pathId(toSlashes(rel))).toString();
      std::error_code ec;
      const auto size = type == 1 && act != 3 ? fs::file_size(ext_ / toSlashes(rel), ec) : 0;
      const hx::mongo::Document doc = fixtures::pushedRecordDocument(
          type, static_cast<std::int64_t>(ec ? 0 : size), id, act == 3, name, parent);
      hx::mongo::Document cmd;
      cmd.Append("update", "records")
          .Append("updates", hx::mongo::Array().Append(
                                 hx::mongo::Document()
                                     .Append("q", hx::mongo::Document().Append("id", id))
                                     .Append("u", doc)
                                     .Append("upsert", true)));
      if (!client_.database(database_).RunCommand(cmd)) {
        all = false;
        continue;
      }
      std::lock_guard lock(mu_);
      ++stored_[rel];
    }
    if (!all) ++refused_;
    return all;
  }

  hx::mongo::Client client_;
  const std::string database_, localRoot_;
  const fs::path ext_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, int> stored_;
  std::atomic<int> refused_{0};
};

enum class Fault { kDatabaseRestart, kPushTargetDown };

class IndexerOutageTest : public ::testing::TestWithParam<Fault> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(own_.Start("mongo")) << own_.Output();
    // Queries give up after 2 s while the database is away, not after the driver's 30 s.
    uri_ = own_.Env("HX_TEST_MONGO") + "/?serverSelectionTimeoutMS=2000";
    seed_.emplace(fixtures::connect(uri_), hx::testenv::UniqueName("outage"));
    fs::create_directories(ext());
    server_.emplace(uri_, "nelvorsyncdb", localRoot(), ext());
    ASSERT_TRUE(server_->Open());
    ASSERT_TRUE(seed_->site("default", server_->url()));
    ASSERT_TRUE(seed_->external("nelvorclouddb", seed_->tag(), ext().string()));
    std::ofstream(ini_) << "[databases]\nsyncdb=" << uri_ << "\nsettingsdb=" << uri_
                        << "\nclouddb=" << uri_ << "\n[misc]\nsleep=1\n";
  }
  void TearDown() override {
    if (scanner_) scanner_->stop();
    if (HasFailure()) {
      for (const auto& line : log_.lines()) std::cerr << line << "\n";
    }
  }

  fs::path ext() const { return dir_.path() / "ext"; }
  std::string localRoot() const {
    std::string s = ext().string();
    for (char& c : s) c = c == '/' ? '\\' : c;
    return s;
  }
  // The next `n` files of the load, each in a folder of its own batch.
  std::vector<std::string> Add(const std::string& batch, int n) {
    std::vector<std::string> rels;
    fs::create_directories(ext() / batch);
    for (int i = 0; i < n; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      std::ofstream(ext() / batch / name) << batch << i;
      rels.push_back(batch + "\\" + name);
    }
    rels.push_back(batch);
    return rels;
  }
  bool AllStored(const std::vector<std::string>& rels, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto stored = server_->Stored();
      bool all = true;
      for (const auto& r : rels) all = all && stored.contains(r);
      if (all) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  bool Logged(const std::string& prefix, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!log_.has(prefix)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  hx::testenv::PrivateServers own_;
  hx::testenv::TestFolder dir_{"indexer-outage"};
  std::string ini_ = (dir_.path() / "realtimeconfig.ini").string();
  std::string uri_;
  std::optional<fixtures::MongoSeed> seed_;
  std::optional<ServerRole> server_;
  hx::ntfs::testing::LogCapture log_;
  std::unique_ptr<HXRealtimeFileScanner> scanner_;
};

TEST_P(IndexerOutageTest, EveryChangeIsStoredOnceThroughTheOutage) {
  const Fault fault = GetParam();
  std::vector<std::string> expected = Add("before", 5);
  expected.push_back("root");
  HXRealtimeFileScanner::Options options;
  options.iniPath = ini_;
  scanner_ = std::make_unique<HXRealtimeFileScanner>(PathMapping{}, options);
  ASSERT_TRUE(scanner_->start());
  ASSERT_TRUE(AllStored(expected)) << "the first pass was not stored";

  // The fault, held until the indexer has met it; files keep coming meanwhile.
  const auto began = std::chrono::steady_clock::now();
  if (fault == Fault::kDatabaseRestart) {
    ASSERT_TRUE(own_.Stop("mongo")) << own_.Output();
  } else {
    server_->Close();
  }
  auto during = Add("during", 5);
  const std::string met = fault == Fault::kDatabaseRestart ? "HXRFS: Error Loading DB Cache: "
                                                           : "FAILED TO PUSH CHANGES to SERVER! ";
  const bool felt = Logged(met);
  auto later = Add("during2", 3);
  if (fault == Fault::kDatabaseRestart) {
    ASSERT_TRUE(own_.Start("mongo")) << own_.Output();
  } else {
    ASSERT_TRUE(server_->Open());
  }
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(felt) << "the indexer did not meet the fault (\"" << met << "\")";
  during.insert(during.end(), later.begin(), later.end());
  ASSERT_TRUE(AllStored(during)) << "the changes made during the outage were not stored";
  const double recovered = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  const double outage = std::chrono::duration<double>(back - began).count();

  // Load after the outage, then a whole pass over the unchanged tree (its push is done once the
  // next pass has compared).
  auto after = Add("after", 5);
  ASSERT_TRUE(AllStored(after));
  const int failed = log_.count(met);
  log_.clear();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (log_.count("HXRFS: -------- Dirs: ") < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(log_.count("HXRFS: -------- Dirs: "), 2);
  scanner_->stop();
  scanner_.reset();

  expected.insert(expected.end(), during.begin(), during.end());
  expected.insert(expected.end(), after.begin(), after.end());
  const auto stored = server_->Stored();
  int lost = 0, twice = 0;
  std::string detail;
  for (const auto& rel : expected) {
    auto it = stored.find(rel);
    if (it == stored.end()) {
      ++lost;
      detail += " lost " + rel;
    } else if (it->second > 1) {
      twice += it->second - 1;
      detail += " " + rel + " x" + std::to_string(it->second);
    }
  }
  std::cout << "[outage] hxntfs indexer, "
            << (fault == Fault::kDatabaseRestart ? "MongoDB-wire restart" : "push target down")
            << ": changes " << expected.size() << ", lost " << lost << ", stored twice " << twice
            << ", passes that met the fault " << failed << ", pushes refused "
            << server_->Refused() << ", fault held " << outage
            << " s, stored " << recovered << " s after the server was back\n";
  RecordProperty("lost", lost);
  RecordProperty("duplicates", twice);
  RecordProperty("recovery_ms", static_cast<int>(recovered * 1000));
  EXPECT_EQ(lost, 0) << detail;
  EXPECT_EQ(twice, 0) << detail;
  EXPECT_EQ(stored.size(), expected.size());
}

INSTANTIATE_TEST_SUITE_P(Outages, IndexerOutageTest,
                         ::testing::Values(Fault::kDatabaseRestart, Fault::kPushTargetDown),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                           return info.param == Fault::kDatabaseRestart ? "DatabaseRestart"
                                                                        : "PushTargetDown";
                         });

}  // namespace
