// The download activity against the real dispatcher and a recording "SyncProxyService", with the
// process's user manager holding a logged-in profile: the pieces and their numbers, the pause
// between them, the name in the disposition, and the runs that send nothing or end early.
#include "platform/util/file_download_activity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/data/auth_key.h"
#include "platform/data/network_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/misc/singletons.h"
#include "platform/system/testing_requests.h"
#include "platform/system/testing_service.h"
#include "platform/system/testing_singleton_session.h"
#include "platform/system/user_manager.h"
#include "platform/util/message_util.h"

namespace Nelvor::Util {
namespace {

using Message = std::shared_ptr<Data::Message>;

class FileDownloadActivityTest : public hx::testing::AppRootFixture {
 protected:
  void SetUp() override {
    AppRootFixture::SetUp();
    ASSERT_TRUE(sync_.startup(Nelvor::Dispatcher()));
    makeProfile("dl", key_);
    std::string message;
    ASSERT_TRUE(profiles()->loginProfile("dl", key_, root_, false, message)) << message;
  }
  void TearDown() override {
    if (profiles()->isProfileLoggedIn()) profiles()->logoutProfile();
    sync_.shutdown();
    AppRootFixture::TearDown();
  }

  static Data::ProfileManager* profiles() { return Nelvor::UserManager()->getProfileManager(); }

  // A request from a browser at `location`, waited on by the token "t1".
  static Message request(Data::AuthKey::AuthLocation location, const std::string& agent = "") {
    auto made = MessageUtil::createNewMessage("UserManager", "downloadfile");
    made->setAuthKey(Data::AuthKey(Data::AuthKey::AUTH_SOURCE_UI, Data::AuthKey::AUTH_ROLE_OWNER,
                                   location, "visitor"));
    MessageUtil::addSyncProxy(made, "t1");
    if (!agent.empty()) (*made)["HTTPRequest"]["HTTPUserAgent"] = Data::VariantField(agent);
    return made;
  }

  std::string writeFile(const std::string& name, std::size_t size) {
    const std::string path = (dir_.path() / name).string();
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 1000) % 251);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Runs the download to its end, recording the pauses, and returns the pieces it sent. A
  // sentinel posted after the run marks the end of what it sent.
  std::vector<Message> download(FileDownloadActivity& activity) {
    activity.setSleep([this](long milliseconds) {
      pauses_.push_back(milliseconds);
      if (onPause_) onPause_();
    });
    const std::size_t before = sync_.received().size();
    activity.activity().start();
    activity.activity().wait();
    auto sentinel = MessageUtil::createNewMessage("SyncProxyService", "sentinel");
    Nelvor::Dispatcher()->postMessage(sentinel);
    std::vector<Message> all = sync_.waitFor(before + 1);
    auto isSentinel = [](const Message& m) { return m->getOperation() == "sentinel"; };
    while (std::none_of(all.begin() + static_cast<long>(before), all.end(), isSentinel)) {
      all = sync_.waitFor(all.size() + 1);
    }
    std::vector<Message> pieces;
    for (std::size_t i = before; i < all.size(); ++i) {
      if (!isSentinel(all[i])) pieces.push_back(all[i]);
    }
    return pieces;
  }

  static int pieceNumber(const Message& m) { return (*m)["SyncProxyService"]["PieceNum"].getInt(); }
  static std::string disposition(const Message& m) {
    return (*m)["HTTPResponse"]["Content-Disposition"].getString();
  }

  System::testing::SingletonSession session_;
  System::testing::RecordingService sync_{"SyncProxyService"};
  std::vector<long> pauses_;
  std::function<void()> onPause_;
};

TEST_F(FileDownloadActivityTest, PiecesCarryTheFileInOrderAndTheLastIsNumberedMinusOne) {
  const std::string path = writeFile("movie.bin", 1'100'000);
  FileDownloadActivity activity(request(Data::AuthKey::AUTH_LOCATION_REMOTE), path, "movie.bin");
  const std::vector<Message> pieces = download(activity);
  ASSERT_EQ(pieces.size(), 3u);
  std::string joined;
  const std::vector<int> numbers = {1, 2, -1};
  const std::vector<std::uint64_t> sizes = {512'000, 512'000, 76'000};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    const Message& m = pieces[i];
    EXPECT_EQ(m->getToService(), "SyncProxyService");
    EXPECT_EQ(m->getOperation(), "SYNC");
    EXPECT_EQ(System::testing::tokenOf(m), "t1");
    EXPECT_EQ(pieceNumber(m), numbers[i]);
    EXPECT_EQ(m->getRawDataLen(), sizes[i]);
    Data::VariantRow& response = (*m)["HTTPResponse"];
    EXPECT_EQ(response["Status"].getInt(), 200);
    EXPECT_EQ(response["Content-Type"].getString(), "application/octet-stream");
    EXPECT_EQ(response["Content-Disposition"].getString(), "attachment; filename=\"movie.bin\"");
    EXPECT_EQ(response["TransferEncoding"].getString(), "chunked");
    joined += System::testing::bodyOf(m);
  }
  std::ifstream in(path, std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(joined == original);
  EXPECT_EQ(pauses_, (std::vector<long>{200, 200, 200}));
}

TEST_F(FileDownloadActivityTest, PauseFollowsTheSpeedLimitForRequestsFromOutside) {
  const std::string path = writeFile("clip.bin", 600'000);
  struct Case {
    unsigned int limit;
    Data::AuthKey::AuthLocation location;
    long pause;
  };
  const std::vector<Case> cases = {
      {0, Data::AuthKey::AUTH_LOCATION_REMOTE, 200},
      {1'024'000, Data::AuthKey::AUTH_LOCATION_REMOTE, 500},
      {1'024'000, Data::AuthKey::AUTH_LOCATION_TRUSTED, 500},
      {1'024'000, Data::AuthKey::AUTH_LOCATION_LOCAL, 200},
      {3'000'000, Data::AuthKey::AUTH_LOCATION_REMOTE, 170},  // 170.66... truncated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " at " + std::to_string(c.location));
    Nelvor::UserManager()->getNetworkManager()->networkSpeedLimit(c.limit);
    pauses_.clear();
    FileDownloadActivity activity(request(c.location), path, "clip.bin");
    const auto pieces = download(activity);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pauses_, (std::vector<long>{c.pause, c.pause}));
  }
}

TEST_F(FileDownloadActivityTest, NameIsUriEncodedForMsieOnly) {
  const std::string path = writeFile("a.bin", 10);
  const std::string name = "my file (1)-a+b=c;d's#e.txt";
  // POCO's encoding never touches its unreserved characters, "-" among them.
  const std::string encoded = "my%20file%20%281%29-a%2Bb%3Dc%3Bd%27s%23e.txt";
  struct Case {
    const char* agent;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1)", encoded},
      {"Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0", name},
      {"msie in lower case", name},
      {"", name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    FileDownloadActivity activity(request(Data::AuthKey::AUTH_LOCATION_LOCAL, c.agent), path, name);
    const auto pieces = download(activity);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieceNumber(pieces[0]), -1);
    EXPECT_EQ(disposition(pieces[0]), "attachment; filename=\"" + c.shown + "\"");
  }
  FileDownloadActivity inlined(request(Data::AuthKey::AUTH_LOCATION_LOCAL), path, "a.bin");
  inlined.setDisposition("inline");
  const auto pieces = download(inlined);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(disposition(pieces[0]), "inline; filename=\"a.bin\"");
}

TEST_F(FileDownloadActivityTest, RefusedMissingAndEmptyFilesSendNothing) {
  writeFile("notes.txt", 0);
  writeFile("Profile.DB.copy", 100);
  for (const std::string& path :
       {(dir_.path() / "notes.txt").string(), (dir_.path() / "missing.txt").string(),
        (dir_.path() / "Profile.DB.copy").string(), (profileDir("dl") / "profile.db").string(),
        (dir_.path() / "ini.db").string()}) {
    SCOPED_TRACE(path);
    FileDownloadActivity activity(request(Data::AuthKey::AUTH_LOCATION_LOCAL), path, "x");
    EXPECT_TRUE(download(activity).empty());
  }
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(FileDownloadActivityTest, StopOrLogOutDuringThePauseEndsWithoutTheLastPiece) {
  const std::string path = writeFile("big.bin", 1'600'000);
  {
    FileDownloadActivity activity(request(Data::AuthKey::AUTH_LOCATION_LOCAL), path, "big.bin");
    onPause_ = [&activity, this] {
      if (pauses_.size() == 2) activity.activity().stop();
    };
    const auto pieces = download(activity);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieceNumber(pieces[0]), 1);
    EXPECT_EQ(pieceNumber(pieces[1]), 2);
  }
  pauses_.clear();
  {
    FileDownloadActivity activity(request(Data::AuthKey::AUTH_LOCATION_LOCAL), path, "big.bin");
    onPause_ = [] { profiles()->logoutProfile(); };
    const auto pieces = download(activity);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieceNumber(pieces[0]), 1);
  }
}

}  // namespace
}  // namespace Nelvor::Util
