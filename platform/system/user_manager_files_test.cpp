// The browsing operations through the user manager's queue on the real dispatcher, with a
// logged-in profile: folder listings of a scratch tree reached through a drive letter, the guest
// pass-on to the share service, the crumbs of paths under roots and on disk, the capabilities
// and the opening of a location through the configured browser command.
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/testing/report_file.h"
#include "platform/misc/singletons.h"
#include "platform/misc/temp_dir_test_util.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/system/root_list_manager.h"
#include "platform/system/testing/user_manager_owner_fixture.h"
#include "platform/util/file_listing.h"
#include "platform/util/http.h"
#include "platform/util/path.h"

namespace Nelvor::System {
namespace {

namespace fs = std::filesystem;

using testing::makeRequest;

std::string envelope(const std::string& type, int result, const std::string& message = "") {
  return Util::HTTP::getXMLResult(type, result, message);
}

// Crumbs as "<paths>" + one "<path><value>v</value></path>" per value + "</paths>".
std::string crumbs(const std::vector<std::string>& values) {
  // Values go in as they are, so a test with special characters must pass them already encoded,
  // such as "R&amp;B".
  std::string out = "<paths>";
  for (const std::string& v : values) out += "<path><value>" + v + "</value></path>";
  return out + "</paths>";
}

// Drive letters are mapped to folders of the scratch directory, so C:\tree is drives/c/tree. The
// share service is a recorder: what the handlers pass on ends up there and can be counted. Helpers
// that look for an answer expect the request to be named "one".
class UserManagerFilesTest : public testing::UserManagerOwnerFixture {
 protected:
  void SetUp() override {
    UserManagerOwnerFixture::SetUp();
#ifdef _WIN32
    // A skip returns from SetUp, yet TearDown still runs. It therefore has to cope with a share
    // service that was not started and an empty list of roots.
    GTEST_SKIP()
        << "the trees are laid out under C:\\ through the drive root, which only POSIX maps";
#endif
    drives_ = dir_.path() / "drives";
    Util::setDriveRoot(drives_.string());
    fs::create_directories(drives_ / "c" / "Users" / "bob");
    fs::create_directories(drives_ / "c" / "tree" / "sub");
    // One picture, one audio file and one of neither kind, so that a filtered listing differs from
    // the plain one.
    for (const char* name : {"a.jpg", "b.mp3", "c.txt"}) {
      std::ofstream(drives_ / "c" / "tree" / name) << "xyz";
    }
    ASSERT_TRUE(share_.startup(Nelvor::Dispatcher()));
  }
  // Roots, their switch and the drive root outlive the fixture object, so they are put back by
  // hand or the next test would start with them. The base fixture goes last, after its parts have
  // been used.
  void TearDown() override {
    share_.shutdown();
    RootListManager* roots = Nelvor::RootListManager();
    for (const std::string& path : addedRoots_) roots->rootPathRemove(path);
    roots->enableRoots(false);
    Util::setDriveRoot("");
    UserManagerOwnerFixture::TearDown();
  }

  void addRoot(const std::string& path, const std::string& name) {
    // The assertion leaves only this helper, not the calling test. A root that was not added is
    // not noted, and TearDown then does not try to remove it.
    ASSERT_EQ(Nelvor::RootListManager()->rootPathAdd(path, false, false, name), 1);
    addedRoots_.push_back(path);
  }
  // Sends one request; its answer, or "<none>" when it gets none (`answered` false: no wait
  // for one).
  std::string send(const std::shared_ptr<Data::Message>& request, bool answered = true) {
    // With 0 expected answers the exchange does not wait for one; such tests learn from the share
    // service that the request was handled.
    auto answers = exchange({request}, answered ? 1 : 0);
    return answers.contains("one") ? answers["one"] : "<none>";
  }
  // Changes the message it is given and returns the same pointer, so it can wrap makeRequest in
  // one expression.
  static std::shared_ptr<Data::Message> withBody(std::shared_ptr<Data::Message> request,
                                                 const std::string& body) {
    request->setRawData(body.data(), body.size());
    return request;
  }
  std::string split(const std::string& query, int role = 100) {
    auto request = makeRequest("splitfilepaths", 70, role, "one");
    testing::setQuery(request, query);
    // A role other than owner gets ALLOW 1, without which the gate would pass the request to the
    // share service and no crumbs would come back.
    if (role != 100) (*request)["GUESTACCESS"]["ALLOW"] = Data::VariantField(1);
    return send(request);
  }

  fs::path drives_;
  // Paths in the order they were added, kept for removal in TearDown.
  std::vector<std::string> addedRoots_;
  testing::RecordingService share_{"pelmora"};
};

TEST_F(UserManagerFilesTest, FileListPassesTheFormToTheListing) {
  const std::string tree = "C:\\tree";
  struct Case {
    std::string body;
    std::string expected;
  };
  // Expected texts come from the listing function itself, so the table checks which arguments the
  // handler hands over and not how a listing looks. "photos" must act as no filter, "hx=2" as no
  // slash flag, and "%5Eb" must arrive as "^b".
  const std::vector<Case> cases = {
      {"path=C%3A%5Ctree", Util::getFileListXML(tree, 0, -1, "", "", 0, 1, 1, 0, false)},
      {"path=C:/tree&start=1&limit=1", Util::getFileListXML(tree, 1, 1, "", "", 0, 1, 1, 0, false)},
      {"path=C:\\tree&filter=pictures",
       Util::getFileListXML(tree, 0, -1, "pictures", "", 0, 1, 1, 0, false)},
      {"path=C:\\tree&filter=photos", Util::getFileListXML(tree, 0, -1, "", "", 0, 1, 1, 0, false)},
      {"path=C:\\tree&hx=1", Util::getFileListXML(tree, 0, -1, "", "", 0, 1, 1, 0, true)},
      {"path=C:\\tree&hx=2", Util::getFileListXML(tree, 0, -1, "", "", 0, 1, 1, 0, false)},
      {"path=C:\\tree&search=%5Eb", Util::getFileListXML(tree, 0, -1, "", "^b", 0, 1, 1, 0, false)},
      {"start=2", "<filelistfail></filelistfail>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ask("getfilelist", "", c.body), c.expected);
  }
  // The listings differ where they should, so the table above tells the cases apart.
  EXPECT_NE(cases[0].expected, cases[1].expected);
  // Without these checks the table could pass on answers that are all alike, for example if the
  // tree were not found.
  EXPECT_NE(cases[0].expected, cases[2].expected);
  EXPECT_NE(cases[0].expected, cases[4].expected);
  EXPECT_NE(cases[0].expected.find("<name>a.jpg</name>"), std::string::npos) << cases[0].expected;
  // Without a body the query is read.
  EXPECT_EQ(ask("getfilelist", "path=C:\\tree&limit=1"),
            Util::getFileListXML(tree, 0, 1, "", "", 0, 1, 1, 0, false));
}

TEST_F(UserManagerFilesTest, NoRootsIsTheOwnersAlone) {
  addRoot("C:\\tree", "Tree");
  // Adding a root does not by itself bind the listings to it; the switch does.
  Nelvor::RootListManager()->enableRoots(true);
  // Outside every root: refused unless the owner asks for no roots.
  EXPECT_EQ(ask("getfilelist", "", "path=C:\\Users"), "<entries></entries>");
  // Same folder and same caller as before, so "noroots" alone accounts for the difference.
  const std::string all = ask("getfilelist", "", "path=C:\\Users&noroots=1");
  EXPECT_NE(all.find("<name>bob</name>"), std::string::npos) << all;
}

TEST_F(UserManagerFilesTest, SearchThatIsNoPatternLeavesTheRequestUnanswered) {
  // "%5B" decodes to "[", an unclosed bracket that is no valid pattern. The exception leaves the
  // handler before it has sent anything.
  EXPECT_TRUE(unanswered("getfilelist", "", "path=C:\\tree&search=%5B"));
  EXPECT_TRUE(unanswered("getfilelist", "path=%zz"));  // a broken escape in the form text
}

// The two operations differ for role 0: the file listing passes it on, the sub-folder listing
// refuses it. Role 30 is passed on by both.
TEST_F(UserManagerFilesTest, GuestsArePassedOnToTheShareService) {
  const std::string badRole = envelope("AuthenticationFailed", 0, "Bad Role");
  struct Case {
    std::string operation;
    int role;
    bool passedOn;
  };
  for (const Case& c : std::vector<Case>{{"getfilelist", 30, true},
                                         {"getfilelist", 0, true},
                                         {"getdirectorylist", 30, true},
                                         {"getdirectorylist", 0, false}}) {
    SCOPED_TRACE(c.operation + std::to_string(c.role));
    // The recorder keeps messages from earlier rows, so each row is measured against the count at
    // its start.
    const std::size_t before = share_.received().size();
    auto request = withBody(makeRequest(c.operation, 70, c.role, "one"), "path=C:\\tree");
    EXPECT_EQ(send(request, !c.passedOn), c.passedOn ? "<none>" : badRole);
    // For a refused row this asks for no more than is already there; the size check then shows
    // that nothing was passed on besides the refusal.
    const auto passed = share_.waitFor(before + (c.passedOn ? 1 : 0));
    ASSERT_EQ(passed.size(), before + (c.passedOn ? 1 : 0));
    if (c.passedOn) {
      EXPECT_EQ(passed.back()->getToService(), "pelmora");
      EXPECT_EQ(passed.back()->getOperation(), c.operation);
    }
  }
}

// Source 69 lies just below the accepted 70. The role is a guest's, so the refusal also shows that
// the source is checked before guests are passed on.
TEST_F(UserManagerFilesTest, SourceBelowTheInterfaceIsRefusedAndLogged) {
  struct Case {
    std::string operation;
    std::string handler;
  };
  for (const Case& c : std::vector<Case>{{"getfilelist", "onGetFileList"},
                                         {"getdirectorylist", "onGetDirectoryList"},
                                         {"splitfilepaths", "onSplitFilePaths"}}) {
    SCOPED_TRACE(c.operation);
    // A fresh capture for each row keeps the previous handler's line out of the comparison.
    hx::testing::LogCapture log("");
    EXPECT_EQ(send(makeRequest(c.operation, 69, 30, "one")),
              envelope("AuthenticationFailed", 0, "Bad Source"));
    // Other log lines are let through; what must match is exactly one authentication error, with
    // the handler's full name.
    std::vector<std::string> errors;
    for (const std::string& line : log.Lines()) {
      if (line.starts_with("Authentication Error")) errors.push_back(line);
    }
    EXPECT_EQ(errors, std::vector<std::string>{"Authentication Error: "
                                               "Nelvor::System::UserManager::" +
                                               c.handler});
  }
  // The counterpart at the border: source 70 with the owner's role is served.
  EXPECT_EQ(send(withBody(makeRequest("getfilelist", 70, 100, "one"), "path=C:\\tree")),
            Util::getFileListXML("C:\\tree", 0, -1, "", "", 0, 1, 1, 0, false));
}

TEST_F(UserManagerFilesTest, DirectoryListsAndPositions) {
  EXPECT_EQ(ask("getdirectorylist", "", "directory=C:/tree"),
            Util::getDirectoryListXML("C:\\tree"));
  EXPECT_NE(ask("getdirectorylist", "", "directory=C:/tree").find("sub"), std::string::npos);
  EXPECT_EQ(ask("getdirectorylist", "", "dir=C:/tree"), "<directories></directories>");
  // The same field sent as query text is not seen, because this operation reads the body alone.
  EXPECT_EQ(ask("getdirectorylist", "directory=C:/tree"), "<directories></directories>");

  struct Case {
    std::string body;
    std::string expected;
  };
  // "usbdrives" and "directory" are valid filters for a file listing but not here, so both rows
  // expect the position without a filter. The last two rows each lack one of the two required
  // fields.
  const std::vector<Case> cases = {
      {"path=C:/tree&name=c.txt", Util::getFileListPosXML("C:\\tree", "", "c.txt")},
      {"path=C:/tree&name=a.jpg&filter=pictures",
       Util::getFileListPosXML("C:\\tree", "pictures", "a.jpg")},
      {"path=C:/tree&name=c.txt&filter=usbdrives",
       Util::getFileListPosXML("C:\\tree", "", "c.txt")},
      {"path=C:/tree&name=c.txt&filter=directory",
       Util::getFileListPosXML("C:\\tree", "", "c.txt")},
      {"path=C:/tree", "<entries></entries>"},
      {"name=c.txt", "<entries></entries>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ask("getfilepositioninlist", "", c.body), c.expected);
  }
  EXPECT_NE(cases[0].expected, cases[1].expected);
}

// D:\Media has no folder behind it in the scratch drives: under roots a path is split by its text,
// and the disk is not asked.
TEST_F(UserManagerFilesTest, PathsSplitUnderRoots) {
  addRoot("D:\\Media", "Media & <Co>");
  addRoot("C:\\Other", "");
  Nelvor::RootListManager()->enableRoots(true);
  const std::string media = "Media &amp; &lt;Co&gt;";
  struct Case {
    std::string path;
    std::string expected;
  };
  // The first row matches despite its lower-case spelling, and the root's crumb shows the display
  // name. "D:\Media2\a" matches as text and leaves "2". COMPUTERROOT and USBDRIVES are known only
  // to the split on disk, so with roots on they yield nothing.
  const std::vector<Case> cases = {
      {"d:\\media\\Music\\2019", crumbs({media, "Music", "2019"})},
      {"D:\\Media", crumbs({media})},
      {"D:\\Media\\\\x", crumbs({media, "", "x"})},
      {"D:\\Media2\\a", crumbs({media, "2", "a"})},
      {"D:\\Media\\R&B", crumbs({media, "R&amp;B"})},
      {"C:\\other\\x", crumbs({"C:\\Other", "x"})},  // no display name: the root's path
      {"C:\\tree", "<paths></paths>"},
      {"COMPUTERROOT", "<paths></paths>"},
      {"USBDRIVES", "<paths></paths>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string encoded;
    // The listed characters would otherwise be read as form syntax: a bare "&" in "R&B" would end
    // the field and leave "R". None of the paths holds a percent sign, so the handler's second
    // decoding leaves them as they are.
    Poco::URI::encode(c.path, "&=+%\\", encoded);
    EXPECT_EQ(split("path=" + encoded), c.expected);
  }
  // The owner may ask for the disk's crumbs; a guest may not.
  EXPECT_EQ(split("path=C:%5CUsers%5Cbob&noroots=1"), crumbs({"C:\\", "Users", "bob"}));
  // The guest's "noroots" is ignored, and C:\Users lies under neither root.
  EXPECT_EQ(split("path=C:%5CUsers%5Cbob&noroots=1", 30), "<paths></paths>");
}

// Roots are left off here, so these owner requests take the way over the disk without "noroots".
TEST_F(UserManagerFilesTest, PathsSplitOnDisk) {
  struct Case {
    std::string query;
    std::string expected;
  };
  // A trailing backslash adds an empty last crumb, even for the bare drive. An empty "path" is
  // split by neither way, and a missing one throws inside the handler; both end in the empty
  // document.
  const std::vector<Case> cases = {
      {"path=c:%5CUsers%5Cbob", crumbs({"C:\\", "Users", "bob"})},
      {"path=c:%5CUsers%5Cbob%5C", crumbs({"C:\\", "Users", "bob", ""})},
      {"path=c:%5C", crumbs({"C:\\", ""})},
      // Decoded twice: once by the form, once more by the handler.
      {"path=c:%255CUsers", crumbs({"C:\\", "Users"})},
      {"path=c:%5CUsers%5Cnobody", "<paths></paths>"},
      {"path=COMPUTERROOT",
       "<paths><path><value>Computer</value><realpath>COMPUTERROOT</realpath></path></paths>"},
      {"path=USBDRIVES",
       "<paths><path><value>USB Drives</value><realpath>USBDRIVES</realpath></path></paths>"},
      {"path=", "<paths></paths>"},
      {"noroots=1", "<paths></paths>"},
      {"path=%25zz", "<paths></paths>"},  // the second decoding fails
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(split(c.query), c.expected);
  }
}

// "%25zz" survives the form as "%zz" and fails only at the handler's own decoding, inside its try
// block. A form text of "%zz" would fail earlier and leave no answer to compare.
TEST_F(UserManagerFilesTest, SplitLogsWhatItCatches) {
  hx::testing::LogCapture log("UserManager");
  EXPECT_EQ(split("path=%25zz"), "<paths></paths>");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Lines()[0].starts_with(
      "UserManager:Nelvor::System::UserManager::onSplitFilePaths Exception ["))
      << log.Lines()[0];
}

// The text is spelled out in full, so a change to the list of formats has to be made here as well.
TEST_F(UserManagerFilesTest, CapabilitiesAreFixed) {
  EXPECT_EQ(ask("getcapabilities"),
            "<capabilities><capability><supportsraw>1</supportsraw><supportedimageformats>jpg;"
            "jpeg;png;cr2;nef;crw;arw;raf;pef</supportedimageformats><supportfavorites>1"
            "</supportfavorites></capability></capabilities>");
}

TEST_F(UserManagerFilesTest, ExplorerOpensLocationsForTheLocalUserOnly) {
  const fs::path opened = dir_.path() / "opened";
  const fs::path browser = dir_.path() / "browser.sh";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened.string() << "'\n";
  fs::permissions(browser, fs::perms::owner_all);
  // Written before the first request, so that the launch finds the script as its browser command.
  std::ofstream(dir_.path() / "localconfig.xml") << Nelvor::testing::rowDocument(
      Nelvor::testing::entry("BrowserLaunchCommand", "string", browser.string()));

  auto remote = withBody(makeRequest("launchexplorer", 70, 100, "one"), "location=C:%5Cremote");
  // The role stays the owner's, so the refusal can only come from the remote location.
  remote->setAuthKey(Data::AuthKey(Data::AuthKey::AUTH_SOURCE_UI, Data::AuthKey::AUTH_ROLE_OWNER,
                                   Data::AuthKey::AUTH_LOCATION_REMOTE, "visitor"));
  EXPECT_EQ(send(remote),
            envelope("launchexplorer", 0, "Function not available when connected remotely"));
  EXPECT_EQ(ask("launchexplorer", "", "place=C:%5Cx"), envelope("launchexplorer", 0));
  EXPECT_EQ(ask("launchexplorer", "", "location=C:%5CUsers%5Cbob"), envelope("launchexplorer", 1));

  // An exact match also covers the two earlier requests: had the remote one or the one without
  // "location" started the script, its line would stand here too.
  EXPECT_EQ(hx::os::testing::TextOnceALineEnds(opened.string()), "C:\\Users\\bob\n");
}

}  // namespace
}  // namespace Nelvor::System
