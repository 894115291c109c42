/*
 * Lists real folder trees built below a temporary application root and checks the returned
 * documents as whole texts, as fragments, or as one element's values taken out by values(). Each
 * test fills tree_ on disk through file() and folder(), then asks for it by treeText_, the same
 * folder in its Windows form, often through list(), which fixes the access flags. The drive type,
 * the switch of the shared roots and the logged-in profile are state held outside the fixture:
 * TearDown resets the first two, while a test that logs in or adds a root undoes that itself.
 */
#include "platform/util/file_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

#include "os/testing/fake_drive_type.h"
#include "platform/data/profile_manager.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/misc/singletons.h"
#include "platform/system/root_list_manager.h"
#include "platform/system/testing_singleton_session.h"
#include "platform/system/user_manager.h"
#include "platform/util/path.h"
#include "platform/util/system_folders.h"

// The trees are POSIX folders written in the Windows form ("\tmp\..."): Linux only.
#ifndef _WIN32
namespace Nelvor::Util {
namespace {

namespace fs = std::filesystem;

// The values of one child element of every entry (or directory), in document order.
std::vector<std::string> values(const std::string& xml, const std::string& tag) {
  std::vector<std::string> out;
  // The opening bracket is part of the pattern, so "path" does not also match "dirpath". Text up
  // to the next "<" is taken as written, with its escapes still in place, and an element that
  // holds other elements never matches. A tag that the meta block uses too, such as "canupload",
  // adds a value for the block itself.
  const std::regex element("<" + tag + ">([^<]*)</" + tag + ">");
  for (std::sregex_iterator it(xml.begin(), xml.end(), element), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

class FileListingTest : public hx::testing::AppRootFixture {
 protected:
  void SetUp() override {
    AppRootFixture::SetUp();
    // The tree is a folder of its own below dir_, which gives it a known parent path and keeps
    // whatever else lies in dir_ out of the listings.
    tree_ = dir_.path() / "tree";
    fs::create_directories(tree_);
    treeText_ = convertPathToNative(tree_.string());
  }
  void TearDown() override {
    // The fake drive type is a local object of one test, so the pointer to it is dropped here
    // before another test lists a folder. This also runs when a failed ASSERT has left the test
    // body early.
    setDriveType(nullptr);
    Nelvor::RootListManager()->enableRoots(false);
    AppRootFixture::TearDown();
  }
  void file(const std::string& name, std::size_t bytes = 3) {
    // The unnamed stream closes at the end of the statement, so the full size is on disk before
    // any listing looks. The parent folder must already exist, since the stream does not create
    // it.
    std::ofstream(tree_ / name) << std::string(bytes, 'x');
  }
  void folder(const std::string& name) { fs::create_directories(tree_ / name); }
  std::string list(int start = 0, int limit = -1, const std::string& filter = "",
                   const std::string& search = "", int showHidden = 0) {
    // The fixed arguments are shareable 1, upload 1, noRoots 0 and backslashes. A test that needs
    // other values calls getFileListXML directly.
    return getFileListXML(treeText_, start, limit, filter, search, showHidden, 1, 1, 0, false);
  }

  // As a member it is built before SetUp runs and destroyed after TearDown, so it also spans the
  // singleton calls made there.
  System::testing::SingletonSession session_;
  fs::path tree_;
  std::string treeText_;
};

TEST_F(FileListingTest, FoldersFirstInCaseInsensitiveByteOrder) {
  folder("C");
  folder("a_dir");
  file("b.txt");
  file("A.txt");
  file("\xc3\xa9t\xc3\xa9.txt");  // a non-ASCII first byte sorts before every ASCII one
  file("ab");
  file("abc");
  const std::string xml = list();
  // With ASCII case ignored, "a_dir" comes before "C". Among the files "A.txt" precedes "ab"
  // because "." (0x2E) is below "b" (0x62), and "ab" precedes "abc" because it is a prefix of it.
  EXPECT_EQ(values(xml, "name"), (std::vector<std::string>{"a_dir", "C", "\xc3\xa9t\xc3\xa9.txt",
                                                           "A.txt", "ab", "abc", "b.txt"}));
  EXPECT_EQ(xml.find("<total>"), std::string::npos);
  EXPECT_EQ(values(xml, "type"),
            (std::vector<std::string>{"dir", "dir", "file", "file", "file", "file", "file"}));
  // The meta block is matched up to its closing tag, which pins the order of its last elements as
  // well as their values.
  EXPECT_NE(xml.find("<realpath>" + treeText_ +
                     "</realpath><isroot>0</isroot>"
                     "<canupload>1</canupload><isshareable>1</isshareable></meta>"),
            std::string::npos);
  // The parent path is written with an ending separator, unlike the real path above.
  EXPECT_NE(
      xml.find("<parentpath>" + convertPathToNative(dir_.path().string()) + "\\</parentpath>"),
      std::string::npos);
}

TEST_F(FileListingTest, PagesCutTheWholeOrderedWalk) {
  folder("d1");
  folder("d2");
  for (const char* name : {"f1", "f2", "f3", "f4"}) file(name);
  // The whole order is d1, d2, f1, f2, f3, f4: skipping 3 leaves f2 as the first entry and a limit
  // of 2 stops after f3.
  EXPECT_EQ(values(list(3, 2), "name"), (std::vector<std::string>{"f2", "f3"}));
  const std::string none = list(0, 0);
  // A limit of 0 writes no entry but still walks the folder, so a caller can ask for the total
  // alone.
  EXPECT_NE(none.find("<total>6</total>"), std::string::npos);
  EXPECT_TRUE(values(none, "name").empty());
  // A start equal to the total is past the last index, 5, and gives an empty page, not an error.
  EXPECT_TRUE(values(list(6, 10), "name").empty());
  // A negative start counts as 0. Of the negative limits only -1 means no limit; -5 yields no
  // entries.
  EXPECT_EQ(values(list(-4, 1), "name"), (std::vector<std::string>{"d1"}));
  EXPECT_TRUE(values(list(0, -5), "name").empty());
}

TEST_F(FileListingTest, EntryElementAndFileFields) {
  file("song.MP3", 2048);
  // Thirty hours back, so a listing that stamped the file with the current time would fail the
  // epoch check below.
  const auto mtime = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(tree_ / "song.MP3", mtime);
  const std::string xml = list();
  // The pattern runs from the opening to the closing tag with no gaps, so an element added,
  // dropped or moved breaks it. The extension keeps its case (MP3), and 2048 bytes read as 2 KB.
  const std::regex order(
      "<entry><path>[^<]*</path><dirpath>[^<]*</dirpath><name>song.MP3</name><ext>MP3</ext>"
      "<fullsize>2048</fullsize><modified>[A-Z][a-z]{2} [ 0-9]{1,2}, [0-9]{4} [0-9]{2}:[0-9]{2} "
      "[AP]M</modified><type>file</type><fullfilename>[^<]*</fullfilename><size>2 KB</size>"
      "<modifiedepoch>[0-9]+</modifiedepoch><isroot>0</isroot><isshareable>1</isshareable>"
      "<issyncable>0</issyncable><isshared>0</isshared><canrename>1</canrename>"
      "<showprev>0</showprev><canfavorite>1</canfavorite><canupload>1</canupload>"
      "<candownload>1</candownload><favoritelistid>0</favoritelistid><favoriteid>0</favoriteid>"
      "<order>0</order><modifiedsortable>[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}</modifiedsortable>"
      "</entry>");
  EXPECT_TRUE(std::regex_search(xml, order)) << xml;
  EXPECT_EQ(values(xml, "path"), (std::vector<std::string>{treeText_ + "\\song.MP3"}));
  EXPECT_EQ(values(xml, "dirpath"), (std::vector<std::string>{treeText_ + "\\"}));
  // The file clock of the standard library need not count from 1970, so the expected epoch is read
  // back with stat and not derived from mtime.
  struct stat info {};
  ASSERT_EQ(::stat((tree_ / "song.MP3").string().c_str(), &info), 0);
  const long long epoch = info.st_mtime;
  EXPECT_EQ(values(xml, "modifiedepoch"), (std::vector<std::string>{std::to_string(epoch)}));
}

// The walk's one look at each entry tells times as stat does, those before 1970 and those past
// what a count of nanoseconds holds (2262) included, and tells a pipe from a regular file.
TEST_F(FileListingTest, TimesAndKindsAsTheSystemKeepsThem) {
  // A signed 64-bit count of nanoseconds ends near 9223372036 seconds, so the last row,
  // 10413835200, cannot pass through one unharmed. The first row covers a count below zero.
  const struct {
    const char* name;
    long long epoch;
  } kTimes[] = {{"past.txt", -301611355LL},      // 1960-06-15
                {"epoch.txt", 0},                // 1970-01-01 00:00:00 UTC
                {"future.txt", 10413835200LL}};  // 2300-01-01 12:00:00 UTC
  for (const auto& row : kTimes) {
    file(row.name);
    // The first element is the access time and the second the modification time; only the second
    // is listed.
    const struct timespec times[2] = {{row.epoch, 0}, {row.epoch, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree_ / row.name).c_str(), times, 0), 0) << row.name;
  }
  // Opening a pipe for reading would wait for a writer, so the listing has to learn its kind and
  // times without opening it.
  ASSERT_EQ(::mkfifo((tree_ / "pipe").c_str(), 0600), 0);
  const std::string xml = list();
  EXPECT_EQ(values(xml, "name"),
            (std::vector<std::string>{"epoch.txt", "future.txt", "past.txt", "pipe"}));
  std::vector<std::string> epochs;
  for (const char* name : {"epoch.txt", "future.txt", "past.txt", "pipe"}) {
    struct stat info {};
    // The expectation comes from stat and not from the table, so a file system that cannot hold
    // one of the dates and stores another still agrees with the listing.
    ASSERT_EQ(::stat((tree_ / name).c_str(), &info), 0) << name;
    // The element holds the epoch as an unsigned 64-bit number: -301611355 is written as
    // 18446744073407940261.
    epochs.push_back(std::to_string(static_cast<unsigned long long>(info.st_mtime)));
  }
  EXPECT_EQ(values(xml, "modifiedepoch"), epochs);
  EXPECT_EQ(values(xml, "type"), (std::vector<std::string>{"file", "file", "file", "file"}));
  // A position counts folders and regular files only.
  EXPECT_EQ(getFileListPosXML(treeText_, "", "past.txt"),
            "<entries><meta> <total>3</total><index>2</index></meta>\n</entries>");
}

TEST_F(FileListingTest, HiddenProtectedAndCacheEntriesStayOut) {
  file(".hidden");
  folder(".secret");
  folder(".ttranscoded");
  // The protected names are recognised whatever their case and with text around them: this one has
  // an ending after "PROFILE.DB", the next a prefix before "rootlist". The rule applies to files,
  // so the folder "profile.db" below stays.
  file("PROFILE.DB.old");
  file("x_rootlist.XML");
  folder("profile.db");  // a folder with that name is listed
  file("Readme.txt");
  file("README.txt");  // differs only in case: one of the two stays
  const auto names = values(list(), "name");
  // A fatal check, because the lines below index both elements.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "profile.db");
  EXPECT_TRUE(names[1] == "Readme.txt" || names[1] == "README.txt") << names[1];
  // Shown on request, except the transcoding cache and the protected files.
  EXPECT_EQ(values(list(0, -1, "", "", 1), "name").size(), 4u);
}

// Symbolic links are looked through: the entry is the link's name with what it leads to (a
// folder, or a file with its size); a link that leads nowhere is left out, and a link whose own
// name is hidden stays out whatever it leads to.
TEST_F(FileListingTest, LinksAreListedAsWhatTheyLeadTo) {
  // A size unlike that of a folder, so the size checks below can tell the two kinds apart.
  file("data.bin", 1500);
  folder("sub");
  fs::create_symlink(tree_ / "data.bin", tree_ / "file-link");
  fs::create_directory_symlink(tree_ / "sub", tree_ / "folder-link");
  fs::create_symlink(tree_ / "missing", tree_ / "dangling");
  // The target is an ordinary visible file, so only the link's own name can keep it out.
  fs::create_symlink(tree_ / "data.bin", tree_ / ".hidden-link");
  const std::string xml = list();
  EXPECT_EQ(values(xml, "name"),
            (std::vector<std::string>{"folder-link", "sub", "data.bin", "file-link"}));
  EXPECT_EQ(values(xml, "type"), (std::vector<std::string>{"dir", "dir", "file", "file"}));
  const auto sizes = values(xml, "size");  // folders carry one too
  ASSERT_EQ(sizes.size(), 4u);
  // Index 2 is data.bin and index 3 the link to it; equal sizes show that the link reports its
  // target's size and not its own. Index 0 is a folder.
  EXPECT_EQ(sizes[2], sizes[3]);
  EXPECT_NE(sizes[2], sizes[0]);
  EXPECT_EQ(values(getDirectoryListXML(treeText_), "name"),
            (std::vector<std::string>{"folder-link", "sub"}));
}

// The walk builds its folder and entry paths on the folder's normal form, so a "." piece or a
// doubled separator in the listed path does not lead around a path filter.
TEST_F(FileListingTest, PathFilterSeesTheNormalFormOfTheFolder) {
  folder("Secret");
  file("Secret/plans.txt");
  folder("Public");
  makeProfile("pf", "k3y");
  // The filter is stored in the profile's database before the login below, so it is in place when
  // the profile is opened.
  withProfileDb("pf", "k3y", [](Misc::ConfigDb& db) { db.addPathFilter("tree\\Secret"); });
  Data::ProfileManager* pm = Nelvor::UserManager()->getProfileManager();
  std::string message;
  ASSERT_TRUE(pm->loginProfile("pf", "k3y", root_, false, message)) << message;
  // The same folder written plainly, with a "." piece at the end, and with two extra separators.
  // All three must give the same entry and the same clean path.
  for (const std::string& path : {treeText_, treeText_ + "\\.", treeText_ + "\\\\"}) {
    SCOPED_TRACE(path);
    const std::string xml = getFileListXML(path, 0, -1, "", "", 0, 1, 1, 0, false);
    EXPECT_EQ(values(xml, "name"), std::vector<std::string>{"Public"});
    EXPECT_EQ(values(xml, "path"), std::vector<std::string>{treeText_ + "\\Public"});
  }
  // Neither spelling contains the text "tree\Secret", so a filter compared with the path as given
  // would miss both.
  for (const std::string& path : {treeText_ + "\\.\\Secret", treeText_ + "\\\\Secret"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(getFileListXML(path, 0, -1, "", "", 0, 1, 1, 0, false), "<entries></entries>");
    // Without the access test (the owner's "noroots") the walk still leaves the files out.
    EXPECT_EQ(values(getFileListXML(path, 0, -1, "", "", 0, 1, 1, 1, false), "name").size(), 0u);
    EXPECT_EQ(getDirectoryListXML(path), "<directories></directories>");
  }
  // What the path library cannot parse is no folder.
  EXPECT_EQ(getFileListXML("C:tree", 0, -1, "", "", 0, 1, 1, 1, false), "<entries></entries>");
  pm->logoutProfile();
}

TEST_F(FileListingTest, NetworkDriveShowsHiddenEntriesAndDatesFoldersNow) {
  hx::os::testing::FakeDriveType drives;
  // The folder is marked by its native path although the listing is asked for in the Windows form.
  drives.MarkNetwork(tree_.string());
  setDriveType(&drives);
  folder(".cfg");
  file(".profile_x");
  fs::last_write_time(tree_ / ".cfg",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  const std::string xml = list();
  // showHidden is 0 here, so it is the drive type alone that brings the dotted names in.
  EXPECT_EQ(values(xml, "name"), (std::vector<std::string>{".cfg", ".profile_x"}));
  // Folders come first, so index 0 is .cfg. Its real date is 400 days back, far outside the 60
  // seconds of slack below, which only allow for the time the test takes.
  const long long folderEpoch = std::stoll(values(xml, "modifiedepoch")[0]);
  EXPECT_GE(folderEpoch, static_cast<long long>(std::time(nullptr)) - 60);
}

TEST_F(FileListingTest, KindFiltersAndSearch) {
  folder("trip.jpg");
  folder("album.mp3");
  file("a.jpg");
  file("b.flac");
  file("c.txt");
  // "pictures" lets a folder through when its name has a picture extension, while "audio" below
  // drops album.mp3 although its extension is an audio one.
  EXPECT_EQ(values(list(0, -1, "pictures"), "name"),
            (std::vector<std::string>{"trip.jpg", "a.jpg"}));
  EXPECT_EQ(values(list(0, -1, "audio"), "name"), (std::vector<std::string>{"b.flac"}));
  EXPECT_EQ(values(list(0, -1, "directory"), "name"),
            (std::vector<std::string>{"album.mp3", "trip.jpg"}));
  // The pattern is matched without regard to case, so [AB] finds "a.jpg". The folder album.mp3
  // fails because its second character is not a dot.
  EXPECT_EQ(values(list(0, -1, "", "^[AB]\\."), "name"),
            (std::vector<std::string>{"a.jpg", "b.flac"}));
  EXPECT_EQ(list(0, -1, "usbdrives"), "");
  EXPECT_EQ(getFileListXML("USBDRIVES", 0, -1, "", "", 0, 1, 1, 0, false), "");
  // A missing folder gives an empty document, whereas the USB cases above give no document at all.
  EXPECT_EQ(getFileListXML(treeText_ + "\\missing", 0, -1, "", "", 0, 1, 1, 0, false),
            "<entries></entries>");
}

TEST_F(FileListingTest, NamesAreDataNeverMarkup) {
  // A name that holds a character reference must list as it stands on disk.
  file("q&#x41;.txt");
  // Covers all five characters that XML reserves. "a" sorts before "q", so this file has index 0
  // and the other index 1.
  file("a<b>&'\".txt");
  const std::string xml = list();
  EXPECT_EQ(values(xml, "name"),
            (std::vector<std::string>{"a&lt;b&gt;&amp;&apos;&quot;.txt", "q&amp;#x41;.txt"}));
  // Left unescaped, "&#x41;" would be read back as "A" and the path would name a different file,
  // qA.txt.
  EXPECT_NE(xml.find("<path>" + treeText_ + "\\q&amp;#x41;.txt</path>"), std::string::npos);
  // The name to look for is passed raw, as it stands on disk, not in its escaped form.
  const std::string pos = getFileListPosXML(treeText_, "", "q&#x41;.txt");
  EXPECT_NE(pos.find("<index>1</index>"), std::string::npos) << pos;
}

TEST_F(FileListingTest, ForwardSlashesConvertPathsButNotNames) {
  folder("sub");
  file("sub\\x.txt");  // a backslash is an ordinary byte of a POSIX name
  const std::string xml = getFileListXML(treeText_, 0, -1, "", "", 0, 1, 0, 0, true);
  const std::string slashed = convertPathToCanonical(treeText_, true);
  EXPECT_NE(xml.find("<realpath>" + slashed + "</realpath>"), std::string::npos);
  EXPECT_EQ(values(xml, "path")[0], slashed + "/sub");
  EXPECT_EQ(values(xml, "name")[1], "sub\\x.txt");
  // Three values for two entries: the first belongs to the meta block, and all follow the
  // canUpload argument of 0.
  EXPECT_EQ(values(xml, "canupload"), (std::vector<std::string>{"0", "0", "0"}));
}

TEST_F(FileListingTest, TopLevelAndVirtualRoots) {
  System::RootListManager* roots = Nelvor::RootListManager();
  ASSERT_EQ(roots->rootPathAdd(treeText_, false, false, "Tree & Co"), 1);
  // Adding a root only puts it on the list; the switch makes it count for the top level and the
  // access test.
  roots->enableRoots(true);
  std::string top = getFileListXML("", 0, -1, "", "", 0, 1, 1, 0, false);
  EXPECT_NE(top.find("<entry><path>" + treeText_ + "</path><dirpath>" + treeText_ +
                     "</dirpath><name>Tree &amp; Co</name><shortname>tree</shortname><type>dir"
                     "</type><ext>n/a</ext><isroot>1</isroot><writable>1</writable></entry>"),
            std::string::npos)
      << top;
  // The root list is not narrowed by "video" but left out whole.
  EXPECT_EQ(getFileListXML("", 0, -1, "video", "", 0, 1, 1, 0, false), "<entries></entries>");
  // Outside every root: refused while the roots are on, unless the caller asks for no roots.
  EXPECT_EQ(
      getFileListXML(convertPathToNative(dir_.path().string()), 0, -1, "", "", 0, 1, 1, 0, false),
      "<entries></entries>");
  EXPECT_NE(
      getFileListXML(convertPathToNative(dir_.path().string()), 0, -1, "", "", 0, 1, 1, 1, false)
          .find("<name>tree</name>"),
      std::string::npos);
  // The drives are listed whatever the roots say.
  EXPECT_NE(getFileListXML("COMPUTERROOT", 0, -1, "", "", 0, 1, 1, 0, false)
                .find("<realpath>COMPUTERROOT</realpath>"),
            std::string::npos);
  // A shared root has no parent.
  file("x");
  // The same folder has a parent path when it is not a root, as the first test checks. Here it is
  // empty, so browsing upwards ends at the root.
  EXPECT_NE(list().find("<parentpath></parentpath>"), std::string::npos);

  roots->enableRoots(false);
  top = getFileListXML("", 0, -1, "", "", 0, 1, 1, 0, false);
  EXPECT_NE(top.find("<name>Desktop</name>"), std::string::npos);
  // With the roots off, the top level offers the file system root itself, marked as not writable.
  EXPECT_NE(top.find("<path>\\</path><dirpath>\\</dirpath><name>\\</name><type>dir</type>"
                     "<ext>n/a</ext><isroot>1</isroot><writable>0</writable>"),
            std::string::npos)
      << top;
  // TearDown only turns the switch off, so the root is taken from the list here.
  EXPECT_EQ(roots->rootPathRemove(treeText_), 1);
}

TEST_F(FileListingTest, PositionsAndDirectoryLists) {
  for (const char* name : {"d1", "d2", "D3", "d4", "d5", ".hid"}) folder(name);
  file("target.txt");
  file(".dot");
  const std::string pos = getFileListPosXML(treeText_, "", "target.txt");
  // Five visible folders and target.txt make 6, and the file comes last at index 5, counted from
  // 0. Unlike the listing, this document has a space after the meta tag and a line break after the
  // block.
  EXPECT_EQ(pos, "<entries><meta> <total>6</total><index>5</index></meta>\n</entries>");
  EXPECT_NE(getFileListPosXML(treeText_, "", "absent").find("<index>-1</index></meta>\n"),
            std::string::npos);
  EXPECT_EQ(getFileListPosXML(treeText_ + "\\none", "", "x"), "<entries></entries>");
  // The top level has no positions, so the document carries no meta block.
  EXPECT_EQ(getFileListPosXML("", "", "x").find("<meta>"), std::string::npos);

  const std::string dirs = getDirectoryListXML(treeText_);
  EXPECT_EQ(values(dirs, "name"), (std::vector<std::string>{"d1", "d2", "D3", "d4", "d5"}));
  EXPECT_EQ(values(dirs, "path")[2], treeText_ + "\\D3");
  EXPECT_EQ(getDirectoryListXML("USBDRIVES"), "");
  // The path leads back to the existing tree, but one with a ".." piece is refused and not
  // resolved.
  EXPECT_EQ(getDirectoryListXML(treeText_ + "\\..\\tree"), "<directories></directories>");
  EXPECT_EQ(getDirectoryListXML(treeText_ + "\\gone"), "<directories></directories>");
  EXPECT_NE(getDirectoryListXML("").find("<name>My Documents</name>"), std::string::npos);
}

TEST_F(FileListingTest, FavouriteEntries) {
  file("clip.mp3", 5000);
  const std::string path = treeText_ + "\\clip.mp3";
  const std::string xml = getFileEntryXML(path, 4, 9, 2, "", true, false);
  // Read from the disk, a favourite carries its full path as the name, not the last piece, and
  // below it cannot be renamed.
  EXPECT_EQ(values(xml, "name"), (std::vector<std::string>{path}));
  EXPECT_EQ(values(xml, "favoritelistid"), (std::vector<std::string>{"4"}));
  EXPECT_EQ(values(xml, "favoriteid"), (std::vector<std::string>{"9"}));
  EXPECT_EQ(values(xml, "order"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(values(xml, "canrename"), (std::vector<std::string>{"0"}));
  // 5000 / 1024 is 4.88, so the size is not simply cut down, which would give 4 KB.
  EXPECT_EQ(values(xml, "size"), (std::vector<std::string>{"5 KB"}));
  EXPECT_EQ(getFileEntryXML(path, 4, 9, 2, "pictures", true, false), "");
  // Only "audio" and "pictures" reject by extension; "video" lets the mp3 through.
  EXPECT_NE(getFileEntryXML(path, 4, 9, 2, "video", true, false), "");
  EXPECT_EQ(getFileEntryXML(treeText_ + "\\gone.mp3", 1, 1, 1, "", true, false), "");

  const std::string placeholder = getFileEntryXML("C:\\gone\\a&b.jpg", 1, 2, 3, "", false, true);
  EXPECT_EQ(values(placeholder, "name"), (std::vector<std::string>{"a&amp;b.jpg"}));
  // Forward slashes are asked for, yet the path element keeps its backslashes; only the full file
  // name and the folder path are converted.
  EXPECT_EQ(values(placeholder, "path"), (std::vector<std::string>{"C:\\gone\\a&amp;b.jpg"}));
  EXPECT_EQ(values(placeholder, "fullfilename"), (std::vector<std::string>{"C:/gone/a&amp;b.jpg"}));
  EXPECT_EQ(values(placeholder, "dirpath"), (std::vector<std::string>{"C:/gone/"}));
  // Nothing is read from the disk, so the placeholder reports a fixed size of 1048576 bytes,
  // exactly 1.00 MB.
  EXPECT_EQ(values(placeholder, "fullsize"), (std::vector<std::string>{"1048576"}));
  EXPECT_EQ(values(placeholder, "size"), (std::vector<std::string>{"1.00 MB"}));
}

}  // namespace
}  // namespace Nelvor::Util
#endif  // _WIN32
