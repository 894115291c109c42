// The picture operations through the dispatcher: the hand-over to the worker service, the
// generic and fallback pictures, the rotation on disk and the branding images and settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/data/testing/pictures.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/misc/testing/zip_archive.h"
#include "platform/system/testing/user_manager_owner_fixture.h"
#include "platform/util/http.h"

namespace Nelvor::System {
namespace {

using Data::Testing::makeJpeg;
using Data::Testing::readBytes;
using Data::Testing::readJpeg;
using Data::Testing::writeBytes;
using MessagePtr = std::shared_ptr<Data::Message>;

std::string envelope(const std::string& type, int result, const std::string& message) {
  return Util::HTTP::getXMLResult(type, result, message);
}

class UserManagerPicturesTest : public testing::UserManagerOwnerFixture {
 protected:
  void SetUp() override {
    UserManagerOwnerFixture::SetUp();
    ASSERT_TRUE(worker_.startup(Nelvor::Dispatcher()));
    // Generic pictures of distinct sizes, so that the chosen one shows in its scaled size.
    hx::testing::writeZip((dir_.path() / "resources.zip").string(),
                          {{"standard/genericphoto.jpg", makeJpeg(1600, 1200)},
                           {"standard/genericmusic.jpg", makeJpeg(256, 128)},
                           {"standard/genericvideo.jpg", makeJpeg(128, 256)},
                           {"standard/nelvor.png", "nelvor png"},
                           {"standard/profile.png", "profile png"},
                           {"standard/album_folder.jpg", "album folder jpg"}});
    files_ = dir_.path() / "pictures";
    std::filesystem::create_directories(files_);
  }
  void TearDown() override {
    worker_.shutdown();
    UserManagerOwnerFixture::TearDown();
  }

  std::string inFiles(const std::string& name) { return (files_ / name).string(); }

  // Sends the request and returns its answer at the proxy, null when there was none;
  // `expected` says how many answers to wait for.
  MessagePtr answerTo(MessagePtr request, std::size_t expected = 1) {
    const std::string token = testing::tokenOf(request);
    std::size_t before = sync_.received().size();
    exchange({request}, expected);
    auto all = sync_.received();
    for (std::size_t i = before; i < all.size(); ++i) {
      if (testing::tokenOf(all[i]) == token) return all[i];
    }
    return nullptr;
  }
  MessagePtr ownerAnswer(const std::string& operation, const std::string& query) {
    return answerTo(ownerRequest(operation, query, ""));
  }

  static int status(const MessagePtr& m) { return (*m)["HTTPResponse"]["Status"].getInt(); }
  static std::string field(const MessagePtr& m, const std::string& name) {
    return (*m)["HTTPResponse"][name].getString();
  }

  testing::RecordingService worker_{"CoreWorkserService"};
  std::filesystem::path files_;
};

TEST_F(UserManagerPicturesTest, ShownFilesAndFoldersAreHandedToTheWorkerUnchanged) {
  writeBytes(inFiles("a.jpg"), makeJpeg(40, 30));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"getfsthumbimage", "name=" + inFiles("a.jpg") + "&width=64&senderror=1"},
      {"getfsslideimage", "name=" + inFiles("a.jpg")},
      {"getfolder.jpg", "path=" + files_.string()}};
  for (const auto& [operation, query] : cases) {
    SCOPED_TRACE(operation);
    std::size_t before = worker_.received().size();
    MessagePtr request = ownerRequest(operation, query, "");
    EXPECT_EQ(answerTo(request, 0), nullptr);
    auto handed = worker_.waitFor(before + 1);
    ASSERT_EQ(handed.size(), before + 1);
    const MessagePtr& got = handed.back();
    EXPECT_EQ(got->getToService(), "CoreWorkserService");
    EXPECT_EQ(got->getOperation(), operation);
    EXPECT_EQ(got->getAuthKey().authRole(), 100);
    EXPECT_EQ((*got)["HTTPRequest"]["HTTPRequest"].getString(), query);
    EXPECT_EQ(testing::tokenOf(got), "one");
  }
}

TEST_F(UserManagerPicturesTest, MissingOrRefusedFilesGetTheGenericPictureOrNotFound) {
  struct Case {
    std::string operation, query;
    int width, height;  // of the generic picture; 0: the not-found envelope
  };
  const std::string song = inFiles("missing.mp3");
  const std::vector<Case> cases = {
      {"getfsthumbimage", "name=" + song, 128, 64},
      {"getfsthumbimage", "name=" + song + "&senderror=2", 128, 64},
      {"getfsthumbimage", "name=" + song + "&senderror=1", 0, 0},
      {"getfsthumbimage", "NAME=" + inFiles("clip.avi") + "&Width=50&height=500", 50, 100},
      // A refused path (a step upwards) is not shown even though the file is there.
      {"getfsslideimage", "name=" + files_.string() + "/../resources.zip", 800, 600},
      {"getfsslideimage", "name=" + song + "&senderror=1&width=64", 64, 32},
      // Without a name: the photo picture at the default size.
      {"getfsthumbimage", "", 128, 96},
      {"getfsslideimage", "width=x", 800, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + "?" + c.query);
    MessagePtr answer = ownerAnswer(c.operation, c.query);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->getFromService(), "UserManager");
    if (c.width == 0) {
      EXPECT_EQ(status(answer), 404);
      EXPECT_EQ(field(answer, "Content-Type"), "text/xml; charset=utf-8");
      EXPECT_EQ(testing::bodyOf(answer), envelope("thumb", 0, "File not Found"));
      continue;
    }
    EXPECT_EQ(status(answer), 200);
    EXPECT_EQ(field(answer, "Content-Type"), "image/jpeg");
    EXPECT_EQ(field(answer, "Cache-Control"), "max-age=1800");
    auto facts = readJpeg(testing::bodyOf(answer));
    ASSERT_TRUE(facts.ok);
    EXPECT_EQ(facts.width, c.width);
    EXPECT_EQ(facts.height, c.height);
  }
  EXPECT_TRUE(worker_.received().empty());
}

TEST_F(UserManagerPicturesTest, GuestsArePassedOnRefusedOrServedByTheirPass) {
  testing::RecordingService share{"pelmora"};
  ASSERT_TRUE(share.startup(Nelvor::Dispatcher()));
  const std::string query = "name=" + inFiles("missing.mp3");
  auto guestRequest = [&](const std::string& operation, int source, int role, int allow) {
    auto request = testing::makeRequest(operation, source, role, "guest");
    testing::setQuery(request, query);
    if (allow >= 0) (*request)["GUESTACCESS"]["ALLOW"] = Data::VariantField(allow);
    return request;
  };
  for (const std::string operation : {"getfsthumbimage", "getfsslideimage", "getfolder.jpg"}) {
    for (int role : {30, 0}) {
      SCOPED_TRACE(operation + " role " + std::to_string(role));
      // Without a pass the share service decides; this service does not answer.
      std::size_t before = share.received().size();
      EXPECT_EQ(answerTo(guestRequest(operation, 70, role, -1), 0), nullptr);
      auto passed = share.waitFor(before + 1);
      ASSERT_EQ(passed.size(), before + 1);
      EXPECT_EQ(passed.back()->getOperation(), operation);
      EXPECT_EQ(testing::tokenOf(passed.back()), "guest");

      MessagePtr refused = answerTo(guestRequest(operation, 70, role, 0));
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(testing::bodyOf(refused), envelope("AuthenticationFailed", 0, "Bad Role"));

      MessagePtr served = answerTo(guestRequest(operation, 70, role, 1));
      ASSERT_NE(served, nullptr);
      EXPECT_EQ(status(served), 200);
    }
    SCOPED_TRACE(operation);
    EXPECT_EQ(testing::bodyOf(answerTo(guestRequest(operation, 69, 100, 1))),
              envelope("AuthenticationFailed", 0, "Bad Source"));
    EXPECT_EQ(testing::bodyOf(answerTo(guestRequest(operation, 70, 50, 1))),
              envelope("AuthenticationFailed", 0, "Bad Role"));
  }
  EXPECT_TRUE(worker_.received().empty());
  share.shutdown();
}

TEST_F(UserManagerPicturesTest, ReadFailuresAreLoggedWithTheHandlersName) {
  hx::testing::LogCapture log("UserManager");
  ASSERT_NE(ownerAnswer("getfsthumbimage", "width=10"), nullptr);
  ASSERT_NE(ownerAnswer("getfolder.jpg", "name=x"), nullptr);
  EXPECT_EQ(ask("rotatefsimage", "angle=90"), envelope("fsrotateimage", 0, ""));
  const auto lines = log.Lines();
  for (const std::string handler : {"onGetFSThumbImage", "onGetFolderJpg", "onRotateFSImage"}) {
    const std::string start = "UserManager:Nelvor::System::UserManager::" + handler + ": Caught [";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with(start) && line.ends_with("]");
    })) << handler;
  }
}

TEST_F(UserManagerPicturesTest, WithoutAGenericPictureTheCallerGetsNotFound) {
  std::filesystem::remove(dir_.path() / "resources.zip");
  MessagePtr answer = ownerAnswer("getfsthumbimage", "name=" + inFiles("missing.mp3"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(status(answer), 404);
  EXPECT_EQ(testing::bodyOf(answer), envelope("thumb", 0, "File not Found"));
}

TEST_F(UserManagerPicturesTest, FolderPictureFallsBackToTheAlbumPicture) {
  // Without a path, and for a refused folder, which is answered so the caller does not wait.
  for (const std::string& query : {std::string(), "path=" + files_.string() + "/.."}) {
    SCOPED_TRACE(query);
    MessagePtr answer = ownerAnswer("getfolder.jpg", query);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(testing::bodyOf(answer), "album folder jpg");
    EXPECT_EQ(status(answer), 200);
    EXPECT_EQ(field(answer, "Content-Type"), "image/jpeg");
  }
  EXPECT_TRUE(worker_.received().empty());
}

TEST_F(UserManagerPicturesTest, RotationTurnsThePictureInPlace) {
  const std::string photo = inFiles("photo.jpg");
  writeBytes(photo, makeJpeg(40, 20));
  EXPECT_EQ(ask("rotatefsimage", "name=" + photo + "&angle=90"), envelope("fsrotateimage", 1, ""));
  auto facts = readJpeg(readBytes(photo));
  ASSERT_TRUE(facts.ok);
  EXPECT_EQ(facts.width, 20);
  EXPECT_EQ(facts.height, 40);
  // Nothing but the picture is left in its folder.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(files_))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"photo.jpg"});
}

TEST_F(UserManagerPicturesTest, FailedRotationLeavesThePictureAndAnswersFailure) {
  const std::string photo = inFiles("photo.jpg");
  const std::string original = makeJpeg(40, 20);
  writeBytes(photo, original);
  writeBytes(inFiles("broken.jpg"), "not a picture");
  writeBytes(inFiles("notes.txt"), "text");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name=" + inFiles("gone.jpg") + "&angle=90", envelope("fsrotateimage", 0, "bad file path")},
      {"name=" + files_.string() + "/../pictures/photo.jpg&angle=90",
       envelope("fsrotateimage", 0, "bad file path")},
      {"name=" + photo, envelope("fsrotateimage", 0, "")},
      {"angle=90", envelope("fsrotateimage", 0, "")},
      {"name=" + inFiles("broken.jpg") + "&angle=90", envelope("fsrotateimage", 0, "")},
      {"name=" + inFiles("notes.txt") + "&angle=90", envelope("fsrotateimage", 0, "")},
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(ask("rotatefsimage", query), expected);
  }
  // The turned copy cannot be written beside the picture: the picture stays as it was.
  std::filesystem::create_directory(photo + ".rotating.jpg");
  EXPECT_EQ(ask("rotatefsimage", "name=" + photo + "&angle=90"), envelope("fsrotateimage", 0, ""));
  EXPECT_EQ(readBytes(photo), original);
  EXPECT_EQ(readBytes(inFiles("broken.jpg")), "not a picture");

  // The owner only.
  auto guest = testing::makeRequest("rotatefsimage", 70, 30, "guest");
  testing::setQuery(guest, "name=" + photo + "&angle=90");
  EXPECT_EQ(exchange({guest}, 1)["guest"], envelope("AuthenticationFailed", 0, "Bad Role"));
  EXPECT_EQ(readBytes(photo), original);
}

TEST_F(UserManagerPicturesTest, BrandingImages) {
  writeBytes((dir_.path() / "main.png").string(), "main png");
  struct Case {
    std::string query, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"type=main", "main png", 200},
      {"type=login", envelope("download", 0, "File not Found"), 404},
      {"type=pelmora", "nelvor png", 200},
      {"type=Main", "nelvor png", 200},
      {"type=", "nelvor png", 200},
      {"", "profile png", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    MessagePtr answer = ownerAnswer("getcustomimage", c.query);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(testing::bodyOf(answer), c.body);
    EXPECT_EQ(status(answer), c.status);
    EXPECT_EQ(field(answer, "Content-Type"),
              c.status == 404 ? "text/xml; charset=utf-8" : "image/png");
  }
  writeBytes((dir_.path() / "pelmora.png").string(), "pelmora png");
  EXPECT_EQ(testing::bodyOf(ownerAnswer("getcustomimage", "type=pelmora")), "pelmora png");

  // Any role will do, but only from the interface.
  auto anonymous = testing::makeRequest("getcustomimage", 70, 0, "anonymous");
  testing::setQuery(anonymous, "type=main");
  EXPECT_EQ(exchange({anonymous}, 1)["anonymous"], "main png");
  auto outside = testing::makeRequest("getcustomimage", 0, 100, "outside");
  testing::setQuery(outside, "type=main");
  EXPECT_EQ(exchange({outside}, 1)["outside"],
            envelope("AuthenticationFailed", 0, "Bad Source"));
}

TEST_F(UserManagerPicturesTest, BrandingSettingsWhileBrandingIsOff) {
  auto anyone = testing::makeRequest("getcustomizationdata", 0, 0, "anyone");
  EXPECT_EQ(exchange({anyone}, 1)["anyone"],
            "<customizations><customdata><devicenode>COMPUTER</devicenode><enabled>0</enabled>"
            "</customdata></customizations>");
}

}  // namespace
}  // namespace Nelvor::System
