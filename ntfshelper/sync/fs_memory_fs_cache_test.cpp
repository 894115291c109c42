// FSMemoryFSCache over real folders: the walk, the ignore rules, hidden folders and links.
#include "ntfshelper/sync/fs_memory_fs_cache.h"

#include <Poco/Timestamp.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ntfshelper/testing/log_capture.h"
#include "os/dir_listing.h"
#include "os/file_attributes.h"
#include "os/file_identity.h"
#include "os/testing/test_child.h"
#include "pkg/compat/compat.h"
#include "pkg/errors/testing.h"
#include "pkg/testenv/certs.h"

namespace {

namespace fs = std::filesystem;
using Nelvor::Sync::FSMemoryFSCache;

// Walks the root given and prints what it found in its folder "locked" and how many files in all.
HX_TEST_CHILD_CASE(folder_cache_walk) {
  FSMemoryFSCache cache;
  cache.initFromPath(args.at(0));
  auto locked = cache.folders.find(args.at(0) + "\\locked");
  if (locked == cache.folders.end()) {
    std::printf("locked=absent files=%d\n", static_cast<int>(cache.fileCount));
  } else {
    std::printf("locked=%zu files=%d\n", locked->second->entries.size(),
                static_cast<int>(cache.fileCount));
  }
  return 0;
}

class FolderCacheTest : public ::testing::Test {
 protected:
  void File(const fs::path& rel, const std::string& text = "x") {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel) << text;
  }
  fs::path root() const { return dir_.path() / "ext"; }
  // The root in the Windows form the indexer keeps (the native path with backslashes).
  std::string winRoot() const {
    std::string s = root().string();
    for (char& c : s) c = c == '/' ? '\\' : c;
    return s;
  }
  hx::testenv::TestFolder dir_{"folder-cache"};
};

TEST_F(FolderCacheTest, WalksFoldersKeyedByAbsolutePathWithTheirEntries) {
  File("src/plan.txt", "12345");
  File("src/deep/Report.TMP");
  File("top.JPG");
  fs::create_directories(root() / "empty");
  FSMemoryFSCache cache;
  cache.initFromPath(winRoot());
  ASSERT_EQ(cache.folders.size(), 4u);
  EXPECT_EQ(cache.fileCount, 3);
  auto src = cache.folders.at(winRoot() + "\\src");
  EXPECT_EQ(src->name, "src");
  EXPECT_EQ(src->relativePath, "src");
  EXPECT_EQ(src->parentRelativePath, "");
  const auto& plan = src->entries.at("plan.txt");
  EXPECT_EQ(plan.isFile, 1);
  EXPECT_EQ(plan.size, 5);
  EXPECT_EQ(plan.extension, "txt");
  EXPECT_EQ(plan.parentRelativePath, "src");
  EXPECT_GT(plan.modified, 1600000000LL * 1000000);
  EXPECT_EQ(src->entries.at("deep").isFile, 0);
  auto deep = cache.folders.at(winRoot() + "\\src\\deep");
  EXPECT_EQ(deep->relativePath, "src\\deep");
  EXPECT_EQ(deep->parentRelativePath, "src");
  EXPECT_EQ(cache.folders.at(winRoot())->entries.at("top.JPG").extension, "jpg");
  // Keys in ascending byte order, the root first.
  EXPECT_EQ(cache.folders.begin()->first, winRoot());
}

TEST_F(FolderCacheTest, IgnoredNamesAreLeftOut) {
  for (const char* name : {"report.tmp.part", "~$budget.xlsx", "$Recycle.Bin", " lead", ".cache",
                           "._cloud", "Thumbs.db", "desktop.ini"}) {
    File(name);
  }
#ifndef _WIN32
  // Names a Windows volume cannot hold (it drops trailing blanks and refuses these characters),
  // and one that differs from an ignored name in case only.
  for (const char* name : {"trail ", "a|b", "tab\tin", "line\nfeed", "bell\x07"}) File(name);
  File("thumbs.db");
  const std::set<std::string> kept{"Report.TMP", "ok.txt", "thumbs.db"};
#else
  const std::set<std::string> kept{"Report.TMP", "ok.txt"};
#endif
  for (const char* name : {"Report.TMP", "ok.txt"}) File(name);
  FSMemoryFSCache cache;
  cache.initFromPath(winRoot());
  const auto& entries = cache.folders.at(winRoot())->entries;
  std::set<std::string> names;
  for (const auto& [name, entry] : entries) names.insert(name);
  EXPECT_EQ(names, kept);
  EXPECT_EQ(cache.fileCount, static_cast<int>(kept.size()));
}

// The system's listing, with each entry passed through `edit` (given the entry's native path)
// before the walk sees it.
class EditedListing final : public hx::os::DirListing {
 public:
  using Edit = std::function<void(const std::string& path, hx::os::DirEntry& entry)>;
  explicit EditedListing(Edit edit) : edit_(std::move(edit)) {}
  hx::Result<std::unique_ptr<hx::os::DirReader>> Open(const std::string& path) override {
    auto inner = hx::os::DefaultDirListing().Open(path);
    if (!inner) return std::unexpected(inner.error());
    return std::make_unique<Reader>(std::move(*inner), path, edit_);
  }
  hx::Result<hx::os::FileInfo> Stat(const std::string& path) override {
    return hx::os::DefaultDirListing().Stat(path);
  }

 private:
  class Reader final : public hx::os::DirReader {
   public:
    Reader(std::unique_ptr<hx::os::DirReader> inner, std::string dir, const Edit& edit)
        : inner_(std::move(inner)), dir_(std::move(dir)), edit_(edit) {}
    hx::Result<std::vector<hx::os::DirEntry>> Read(std::size_t max) override {
      auto chunk = inner_->Read(max);
      if (chunk) {
        for (auto& entry : *chunk) edit_(dir_ + "/" + entry.name, entry);
      }
      return chunk;
    }
    hx::Status Close() override { return inner_->Close(); }

   private:
    std::unique_ptr<hx::os::DirReader> inner_;
    std::string dir_;
    const Edit& edit_;
  };
  Edit edit_;
};

// The path below `root` that a native path names, with "/" between the names.
std::string below(const fs::path& root, const std::string& native) {
  std::string a = hx::compat::Utf8String(root);
  std::string b = native;
  for (std::string* s : {&a, &b}) {
    for (char& c : *s) c = c == '\\' ? '/' : c;
  }
  return b.starts_with(a + "/") ? b.substr(a.size() + 1) : (b == a ? "" : b);
}

// The system's identities, except that the folders named in `links` (below `root`) are links
// that lead to the folder given (below `root`; "" is the root itself).
class LinkIdentity final : public hx::os::FileIdentity {
 public:
  LinkIdentity(fs::path root, std::map<std::string, std::string> links)
      : root_(std::move(root)), links_(std::move(links)) {}
  hx::Result<hx::os::FileIndex> Of(const std::string& path) override {
    return hx::os::DefaultFileIdentity().Of(path);
  }
  hx::Result<hx::os::FileIndex> OfTarget(const std::string& path) override {
    auto link = links_.find(below(root_, path));
    if (link == links_.end()) return hx::os::DefaultFileIdentity().OfTarget(path);
    return hx::os::DefaultFileIdentity().OfTarget(
        hx::compat::Utf8String(link->second.empty() ? root_ : root_ / link->second));
  }
  bool isLink(const std::string& path) const { return links_.count(below(root_, path)) != 0; }

 private:
  fs::path root_;
  std::map<std::string, std::string> links_;
};

TEST_F(FolderCacheTest, AnEntryThatCannotBeExaminedIsAFailedFileEntry) {
  File("gone.txt", "12345");
  File("sub/gone.txt", "12345");
  File("kept.txt", "123");
  EditedListing listing([](const std::string&, hx::os::DirEntry& entry) {
    // As when an entry goes between the listing and its examination.
    if (entry.name == "gone.txt") entry.info = hx::Fail(hx::kNotFound, "gone meanwhile");
  });
  hx::ntfs::testing::LogCapture log;
  FSMemoryFSCache cache(listing, hx::os::DefaultFileAttributes(), hx::os::DefaultFileIdentity());
  const std::int64_t before = Poco::Timestamp().epochMicroseconds();
  cache.initFromPath(winRoot());
  for (const std::string& folder : {winRoot(), winRoot() + "\\sub"}) {
    const auto& gone = cache.folders.at(folder)->entries.at("gone.txt");
    EXPECT_TRUE(gone.failed) << folder;
    EXPECT_EQ(gone.isFile, 1);
    EXPECT_EQ(gone.size, 0);
    EXPECT_EQ(gone.extension, "");
    EXPECT_GE(gone.modified, before);  // the time of the failure
    EXPECT_EQ(gone.parentRelativePath, folder == winRoot() ? "" : "sub");
  }
  const auto& kept = cache.folders.at(winRoot())->entries.at("kept.txt");
  EXPECT_FALSE(kept.failed);
  EXPECT_EQ(kept.size, 3);
  EXPECT_EQ(cache.fileCount, 1);
  EXPECT_EQ(log.count("Nelvor::Sync::FSMemoryFSCache::initFromPath : Caught Exception "), 2);
}

TEST_F(FolderCacheTest, HiddenFolderIsAnEntryButNotWalked) {
  File(".secret/inside.txt");
  File(".hiddenfile");
  FSMemoryFSCache cache;
  cache.initFromPath(winRoot());
  EXPECT_EQ(cache.folders.size(), 1u);
  const auto& entries = cache.folders.at(winRoot())->entries;
  EXPECT_TRUE(entries.at(".secret").hidden);
  EXPECT_EQ(entries.at(".secret").isFile, 0);
  EXPECT_TRUE(entries.at(".hiddenfile").hidden);
}

TEST_F(FolderCacheTest, LinksToFilesAreLinksAndLinkedFoldersAreWalkedOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX symbolic links (Windows links need a privilege to make)";
#endif
  File("real/a.txt");
  fs::create_symlink(root() / "real" / "a.txt", root() / "filelink");
  fs::create_symlink(root() / "nowhere", root() / "dangling");
  fs::create_symlink(root() / "real", root() / "junction");
  fs::create_symlink(root(), root() / "real" / "loop");  // leads back to the root
  FSMemoryFSCache cache;
  cache.initFromPath(winRoot());
  const auto& top = cache.folders.at(winRoot())->entries;
  EXPECT_TRUE(top.at("filelink").link);
  EXPECT_EQ(top.at("filelink").isFile, 1);
  EXPECT_TRUE(top.at("dangling").link);
  EXPECT_FALSE(top.at("junction").link);
  EXPECT_EQ(top.at("junction").isFile, 0);
  ASSERT_TRUE(cache.folders.count(winRoot() + "\\junction"));
  EXPECT_TRUE(cache.folders.at(winRoot() + "\\junction")->entries.count("a.txt"));
  // "loop" is listed as a folder but its target is on the path: not entered.
  EXPECT_EQ(cache.folders.at(winRoot() + "\\real")->entries.at("loop").isFile, 0);
  EXPECT_FALSE(cache.folders.count(winRoot() + "\\real\\loop"));
  EXPECT_EQ(cache.folders.size(), 3u);
}

// Links and junctions to folders as the OS layer reports them (a link described itself by the
// listing, known by the folder it leads to through its identity), on every system: Windows
// links cannot be made under wine, so the folders that play them here are plain folders.
// "junction" leads to "real" and is walked, but not into "up", a link in it back to "real",
// which the way through "junction" holds; links back to the root are never entered, also two
// side by side.
TEST_F(FolderCacheTest, LinkBackIntoItsOwnPathIsNotEntered) {
  File("real/a.txt");
  File("junction/a.txt");
  for (const char* folder :
       {"real/loop", "junction/loop", "junction/up", "twice/one", "twice/two"}) {
    fs::create_directories(root() / folder);
  }
  LinkIdentity identity(root(), {{"real/loop", ""},
                                 {"junction", "real"},
                                 {"junction/loop", ""},
                                 {"junction/up", "real"},
                                 {"twice/one", ""},
                                 {"twice/two", ""}});
  EditedListing listing([&](const std::string& path, hx::os::DirEntry& entry) {
    if (!identity.isLink(path) || !entry.info) return;
    entry.info->is_symlink = true;
    entry.info->is_dir = false;
    entry.info->identity.reset();
  });
  FSMemoryFSCache cache(listing, hx::os::DefaultFileAttributes(), identity);
  cache.initFromPath(winRoot());
  std::set<std::string> walked;
  for (const auto& [path, children] : cache.folders) walked.insert(children->relativePath);
  EXPECT_EQ(walked, (std::set<std::string>{"", "real", "junction", "twice"}));
  for (const auto& [folder, name] :
       std::vector<std::pair<std::string, std::string>>{{"\\real", "loop"},
                                                        {"\\junction", "loop"},
                                                        {"\\junction", "up"},
                                                        {"\\twice", "one"},
                                                        {"\\twice", "two"}}) {
    const auto& entry = cache.folders.at(winRoot() + folder)->entries.at(name);
    EXPECT_EQ(entry.isFile, 0) << folder << "\\" << name;
    EXPECT_FALSE(entry.link) << folder << "\\" << name;
  }
  EXPECT_EQ(cache.fileCount, 2);
}

TEST_F(FolderCacheTest, MissingOrUnreadableFoldersHaveNoEntries) {
  FSMemoryFSCache cache;
  cache.initFromPath(winRoot() + "\\absent");
  ASSERT_EQ(cache.folders.size(), 1u);
  EXPECT_TRUE(cache.folders.begin()->second->entries.empty());
  EXPECT_EQ(cache.fileCount, 0);

#ifdef _WIN32
  GTEST_SKIP() << "POSIX permissions refuse no Windows reads";
#else
  // The walk runs as a user who may not read "locked": as root (who reads every folder) it is
  // the unprivileged "nobody", so the scratch folders are open to every user but that one.
  File("locked/in.txt");
  File("open.txt");
  for (const fs::path& folder : {dir_.path(), root()}) {
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  fs::permissions(root() / "locked", fs::perms::none);
  auto options = hx::os::testing::ChildCaseOptions("folder_cache_walk", {winRoot()});
  if (::geteuid() == 0) options = hx::os::testing::AsNobody(options);
  auto child = hx::os::DefaultProcessLauncher().Launch(options);
  HX_ASSERT_OK(child);
  const std::string out = hx::os::testing::ReadAll((*child)->TakeStdout());
  HX_EXPECT_OK((*child)->Wait());
  fs::permissions(root() / "locked", fs::perms::owner_all);
  EXPECT_EQ(out, "locked=0 files=1\n");
#endif
}

// An external folder "Büro-資料" under an install folder with letters outside ASCII (Latin
// letters whose UTF-8 bytes lie in 0x80-0x9F, Greek, CJK) is walked and a link to a folder in it
// is followed, a link back to it is not. On Windows the links are made from the Linux side (wine
// makes none itself), which scripts/win-folder-link-test.sh does before it runs this
// test with HX_TEST_LINKED_TREE naming the folder that holds "Prögramme".
TEST(FolderCacheNonAsciiTest, ExternalFolderIsWalkedAndItsFolderLinkFollowed) {
  using hx::compat::Utf8Path;
  using hx::compat::Utf8String;
  const fs::path install = fs::path(u8"Prögramme") / u8"Härbex-ÄÖÜß" / u8"Ωmega-資料";
  hx::testenv::TestFolder scratch{"folder-cache-utf8"};
  fs::path base = scratch.path();
#ifdef _WIN32
  const auto premade = hx::compat::GetEnv("HX_TEST_LINKED_TREE");
  if (!premade) GTEST_SKIP() << "the links are made by scripts/win-folder-link-test.sh";
  base = Utf8Path(*premade);
#else
  fs::create_directories(base / install / u8"Büro-資料" / u8"Ordner-Ü");
  std::ofstream(base / install / u8"Büro-資料" / u8"Akte-Ω.txt") << "a";
  std::ofstream(base / install / u8"Büro-資料" / u8"Ordner-Ü" / u8"innen-資.txt") << "b";
  fs::create_directory_symlink(u8"Ordner-Ü", base / install / u8"Büro-資料" / u8"Verknüpfung");
  fs::create_directory_symlink(base / install / u8"Büro-資料",
                               base / install / u8"Büro-資料" / u8"Ordner-Ü" / u8"zurück");
#endif
  std::string root = Utf8String((base / install / u8"Büro-資料").make_preferred());
  for (char& c : root) c = c == '/' ? '\\' : c;

  FSMemoryFSCache cache;
  cache.initFromPath(root);
  ASSERT_TRUE(cache.folders.count(root));
  const auto& top = cache.folders.at(root)->entries;
  EXPECT_EQ(top.size(), 3u);
  EXPECT_EQ(top.at("Akte-Ω.txt").isFile, 1);
  EXPECT_EQ(top.at("Ordner-Ü").isFile, 0);
  EXPECT_EQ(top.at("Verknüpfung").isFile, 0);
  for (const std::string folder : {"\\Ordner-Ü", "\\Verknüpfung"}) {
    ASSERT_TRUE(cache.folders.count(root + folder)) << folder;
    EXPECT_TRUE(cache.folders.at(root + folder)->entries.count("innen-資.txt")) << folder;
    // The link back to the root is listed as a folder and not entered.
    EXPECT_EQ(cache.folders.at(root + folder)->entries.at("zurück").isFile, 0) << folder;
    EXPECT_FALSE(cache.folders.count(root + folder + "\\zurück")) << folder;
  }
  EXPECT_EQ(cache.fileCount, 3);
  EXPECT_EQ(cache.folders.size(), 3u);

  // Each folder of the install holds the one below it under its own name.
  fs::path folder = base;
  for (const fs::path& name : install) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(Utf8String(entry.path().filename()));
    }
    EXPECT_EQ(names, std::vector<std::string>{Utf8String(name)}) << Utf8String(folder);
    folder /= name;
  }
}

}  // namespace
