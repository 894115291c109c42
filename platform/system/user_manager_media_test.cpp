// The media questions through the user manager's queue on the real dispatcher: what lies in
// ".ttranscoded" beside a video of a scratch tree reached through a drive letter, and the media
// details.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/system/testing/user_manager_owner_fixture.h"
#include "platform/util/path.h"

namespace Nelvor::System {
namespace {

namespace fs = std::filesystem;

// Asks for video capabilities and media details as a client would and compares the whole answer.
// The video folder is built under a scratch drive root in SetUp(), and the tests add files to it
// between questions, so the same question gets different answers as the folder fills. Two answer
// shapes matter: kDefault for a path that was not examined, and examined() for one that was.
constexpr const char* kDefault =
    "<videocaps><caps><xcoded>0</xcoded><canxcode>0</canxcode><httplivestream>0</httplivestream>"
    "<canhttplivestream>0</canhttplivestream></caps></videocaps>";

// The examined answer: the copy's escaped path when there is one, and the live-stream flag.
std::string examined(const std::string& copy, bool live) {
  // An empty `copy` stands for no transcoded file. Otherwise the path must be passed as it appears
  // in the XML, so "R&B" has to be given as "R&amp;B".
  return std::string("<videocaps><caps><canxcode>1</canxcode>") +
         (copy.empty() ? "<xcoded>0</xcoded>"
                       : "<xcoded>1</xcoded><xcodedpath>" + copy + "</xcodedpath>") +
         "<canhttplivestream>1</canhttplivestream><httplivestream>" + (live ? "1" : "0") +
         "</httplivestream></caps></videocaps>";
}

class UserManagerMediaTest : public testing::UserManagerOwnerFixture {
 protected:
  void SetUp() override {
    UserManagerOwnerFixture::SetUp();
#ifdef _WIN32
    GTEST_SKIP()
        << "the trees are laid out under C:\\ through the drive root, which only POSIX maps";
#endif
    // Maps paths on drive C to the scratch tree, so the folder has to lie under "drives/c" for the
    // queries to find it. TearDown() resets the root, because it would otherwise point later tests
    // at this directory.
    Util::setDriveRoot((dir_.path() / "drives").string());
    videos_ = dir_.path() / "drives" / "c" / "Videos";
    fs::create_directories(videos_ / ".ttranscoded" / "Trip");
  }
  void TearDown() override {
    Util::setDriveRoot("");
    UserManagerOwnerFixture::TearDown();
  }
  void write(const fs::path& file, const std::string& text, bool append = false) {
    // The stream is a temporary and is closed at the end of the statement, so the text is on disk
    // before the next question is asked.
    std::ofstream(file, append ? std::ios::app : std::ios::trunc) << text;
  }

  fs::path videos_;
};

TEST_F(UserManagerMediaTest, CapabilitiesFollowWhatLiesBesideTheVideo) {
  // Not looked at: the video itself need not exist.
  EXPECT_EQ(ask("getvideocaps", "name=C:%5CVideos%5CTrip.avi"), examined("", false));

  const fs::path playlist = videos_ / ".ttranscoded" / "Trip" / "stream.m3u8";
  // A playlist without the end-of-list tag belongs to a stream still being written and must not be
  // offered. Appending the tag is all that turns the flag to 1.
  write(playlist, "#EXTM3U\n#EXTINF:10,\nseg0.ts\n");
  EXPECT_EQ(ask("getvideocaps", "name=C:%5CVideos%5CTrip.avi"), examined("", false));
  write(playlist, "#EXT-X-ENDLIST\n", true);
  EXPECT_EQ(ask("getvideocaps", "name=C:%5CVideos%5CTrip.avi"), examined("", true));

  write(videos_ / ".ttranscoded" / "Trip.mp4", "mp4");
  const std::string both = examined("C:\\Videos\\.ttranscoded\\Trip.mp4", true);
  EXPECT_EQ(ask("getvideocaps", "name=C:%5CVideos%5CTrip.avi"), both);
  EXPECT_EQ(ask("getvideocaps", "name=C:/Videos/Trip.avi"), both);  // joined with backslashes

  write(videos_ / ".ttranscoded" / "R&B.mp4", "mp4");
  // The ampersand is sent as %26, or the query would end the name there. The live flag is 0
  // because the finished playlist belongs to "Trip".
  EXPECT_EQ(ask("getvideocaps", "name=C:%5CVideos%5CR%26B.mkv"),
            examined("C:\\Videos\\.ttranscoded\\R&amp;B.mp4", false));
}

TEST_F(UserManagerMediaTest, RefusedOrMissingNamesGetTheDefault) {
  write(videos_ / ".ttranscoded" / "Trip.mp4", "mp4");
  // The first path leads back to the existing video but is refused for its ".." part. The others
  // lack a usable name: another field, no query at all, and a broken escape.
  for (const char* query : {"name=C:%5CVideos%5C..%5CVideos%5CTrip.avi",
                            "path=C:%5CVideos%5CTrip.avi", "", "name=%zz"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(ask("getvideocaps", query), kDefault);
  }
}

TEST_F(UserManagerMediaTest, MediaDetailsAreEmpty) {
  for (const char* query :
       {"name=C:%5CVideos%5CTrip.avi", "name=C:%5CVideos%5C..%5Cx.avi", "other=1"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(ask("getmetadatainfo", query), "<data><metadata></metadata></data>");
  }
}

TEST_F(UserManagerMediaTest, GuestsWithoutAPassArePassedOn) {
  testing::RecordingService share{"pelmora"};
  ASSERT_TRUE(share.startup(Nelvor::Dispatcher()));
  for (const char* operation : {"getvideocaps", "getmetadatainfo"}) {
    SCOPED_TRACE(operation);
    auto request = testing::makeRequest(operation, 70, 30, "one");
    testing::setQuery(request, "name=C:%5CVideos%5CTrip.avi");
    // Without a pass the guest gets no answer from the user manager itself; the request goes to
    // the share service instead.
    EXPECT_FALSE(exchange({request}, 0).contains("one"));
    auto guest = testing::makeRequest(operation, 70, 30, "one");
    testing::setQuery(guest, "name=C:%5CVideos%5CTrip.avi");
    (*guest)["GUESTACCESS"]["ALLOW"] = Data::VariantField(1);
    EXPECT_TRUE(exchange({guest}, 1).contains("one"));
  }
  // One request for each of the two operations, both from the guest without a pass. Those with a
  // pass were answered here and not handed on as well.
  EXPECT_EQ(share.waitFor(2).size(), 2u);
  share.shutdown();
}

}  // namespace
}  // namespace Nelvor::System
