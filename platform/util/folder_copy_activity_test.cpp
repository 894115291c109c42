/*
 * Runs real copies on POCO's default pool inside a scratch folder and compares the resulting tree,
 * file contents and log lines. The copy() helper starts a job and waits for it, so a test can
 * check the outcome straight after the call. The failure tests share expectCopyEndsAt, which
 * predicts from the folder's own listing order what must have been copied before the bad entry.
 */
#include "platform/util/folder_copy_activity.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/ThreadPool.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/misc/testing/log_capture.h"
#include "platform/misc/testing/scratch_folder.h"

namespace Nelvor::Util {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every path below `root`, relative and sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // Iterating a missing folder would throw, so it counts as an empty tree. Folders are listed as
  // well as files, which is how an empty one shows up.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(e.path(), root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void copy(const std::string& source, const std::string& target) {
  FolderCopyActivity job(source, target);
  job.activity().start(Poco::ThreadPool::defaultPool());
  // Returns once the copy has ended, so files and log lines are complete before the caller looks
  // at them.
  job.activity().wait();
}

class FolderCopyActivityTest : public ::testing::Test {
 protected:
  fs::path path(const std::string& leaf) const { return fs::path(dir_.path()) / leaf; }
  hx::testing::ScratchFolder dir_{"hx-copy"};
};

TEST_F(FolderCopyActivityTest, AFolderGoesIntoAnExistingTargetAndASecondRunOverwrites) {
  writeFile(path("app/a.txt"), "one");
  writeFile(path("app/sub/b.txt"), "two");
  writeFile(path("app/sub/deep/c.txt"), "three");
  fs::create_directories(path("app/empty"));
  fs::create_directories(path("backup"));
  hx::testing::LogCapture log("CopyActivity");

  copy(path("app").string(), path("backup").string());

  EXPECT_EQ(tree(path("backup")),
            (std::vector<std::string>{"app", "app/a.txt", "app/empty", "app/sub", "app/sub/b.txt",
                                      "app/sub/deep", "app/sub/deep/c.txt"}));
  EXPECT_EQ(readFile(path("backup/app/sub/deep/c.txt")), "three");
  // Exactly these two lines: an error would add a line and leave out the second.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"FolderCopyActivity Activity Starting ",
                                                   "FolderCopyActivity Done "}));

  writeFile(path("app/sub/b.txt"), "two, changed");
  // The target now holds backup/app already, but the copy still goes to backup/app, because the
  // name is added to the target "backup" and not to the earlier copy.
  copy(path("app").string(), path("backup").string());
  EXPECT_EQ(readFile(path("backup/app/sub/b.txt")), "two, changed");
}

TEST_F(FolderCopyActivityTest, TheTargetNamesTheCopyUnlessItIsAFolder) {
  const struct {
    const char* target;
    const char* copy;  // where the source's file ends up
  } kCases[] = {
      {"existing", "existing/src/f.txt"},  // an existing folder: inside it
      {"written/", "written/src/f.txt"},   // written as a folder: made, then inside it
      {"windows\\", "windows/src/f.txt"},  // the same in the Windows form
      {"renamed", "renamed/f.txt"},        // a new name: the copy itself
  };
  writeFile(path("src/f.txt"), "file");
  fs::create_directories(path("existing"));
  for (const auto& c : kCases) {
    // Joined as plain text, so an ending separator reaches the copy just as the table writes it.
    copy(path("src").string(), dir_.path() + "/" + c.target);
    EXPECT_EQ(readFile(path(c.copy)), "file") << c.target;
  }
}

TEST_F(FolderCopyActivityTest, ASingleFileIsCopiedIntoAFolder) {
  writeFile(path("one.txt"), "single");
  fs::create_directories(path("to"));
  copy(path("one.txt").string(), path("to").string());
  EXPECT_EQ(tree(path("to")), std::vector<std::string>{"one.txt"});
  EXPECT_EQ(readFile(path("to/one.txt")), "single");
}

TEST_F(FolderCopyActivityTest, AMissingSourceLogsOnlyTheStart) {
  fs::create_directories(path("backup"));
  hx::testing::LogCapture log("CopyActivity");
  copy(path("nothing").string(), path("backup").string());
  // The job returns as soon as it finds no source, before the "Done" line, and logs no error.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"FolderCopyActivity Activity Starting "});
  EXPECT_TRUE(tree(path("backup")).empty());
}

#ifndef _WIN32
bool anyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  // A search from position 0 backwards can only match at the very start of a line.
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

// The function's name and the word "Exception" run together in the logged text, so the prefix has
// no space there. The exception's own words follow it and are not compared.
const char kFailure[] = "Nelvor::Util::FolderCopyActivity::doActivityException caught : ";

// A failure in the middle of the copy ends it with the error line; what the listing gave before
// the failing entry is copied, what it gives after is not. `makeBad` makes the failing entry.
void expectCopyEndsAt(const fs::path& root, const std::string& badName,
                      void (*makeBad)(const fs::path&)) {
  // Several good files give the failing entry a chance of neighbours on both sides, as the order
  // of a folder listing is not sorted or otherwise promised.
  for (int i = 0; i < 8; ++i) writeFile(root / "app" / ("f" + std::to_string(i)), "data");
  makeBad(root / "app" / badName);
  fs::create_directories(root / "backup");
  std::vector<std::string> before, after;
  bool seen = false;
  // Uses the same iterator class as the copy, on a folder that no longer changes, to learn the
  // order the copy will meet. The failing entry divides the names into the two groups.
  for (Poco::DirectoryIterator it((root / "app").string()), end; it != end; ++it) {
    if (it.name() == badName) {
      seen = true;
    } else {
      (seen ? after : before).push_back(it.name());
    }
  }
  hx::testing::LogCapture log("CopyActivity");

  copy((root / "app").string(), (root / "backup").string());

  EXPECT_TRUE(anyStartsWith(log.Lines(), kFailure)) << ::testing::PrintToString(log.Lines());
  EXPECT_FALSE(log.Contains("FolderCopyActivity Done "));
  for (const auto& name : before) EXPECT_EQ(readFile(root / "backup/app" / name), "data") << name;
  // A file found here would mean that the copy skipped the bad entry and went on.
  for (const auto& name : after) EXPECT_FALSE(fs::exists(root / "backup/app" / name)) << name;
  EXPECT_FALSE(fs::exists(root / "backup/app" / badName));
}

TEST_F(FolderCopyActivityTest, APipeInTheSourceFailsTheCopyInsteadOfBlockingIt) {
  // Without the refusal of pipes this test would hang, not fail, since nothing ever writes to the
  // pipe.
  expectCopyEndsAt(dir_.path(), "pipe",
                   [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); });
}

TEST_F(FolderCopyActivityTest, AFileRemovedUnderTheCopyFailsIt) {
  // Listed but gone by the time it is read: a link whose target was removed.
  expectCopyEndsAt(dir_.path(), "removed", [](const fs::path& p) {
    // The link's target lies beside "app" and not in it, so it adds no entry to the folder being
    // copied.
    writeFile(p.parent_path().parent_path() / "target", "x");
    fs::create_symlink(p.parent_path().parent_path() / "target", p);
    fs::remove(p.parent_path().parent_path() / "target");
  });
}
#endif

}  // namespace
}  // namespace Nelvor::Util
