/*
 * Checks the process's shared FileIdentity against real files and folders made under a temporary
 * folder. The tests ask Of() for identities and compare them with one another, with the inode from
 * stat, with what a directory listing reports and with what OfTarget() finds through links. A
 * result is dereferenced only after HX_ASSERT_OK has passed it, because a failed one holds no
 * identity. Cases that depend on the file system, such as inode reuse, birth times and links, end
 * as skipped where the situation cannot be produced.
 */
#include "os/file_identity.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>

#include "os/dir_listing.h"
#include "os/testing/platform.h"
#include "os/testing/temp_dir.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

namespace fs = std::filesystem;
using ::hx::testing::ErrorIs;

class FileIdentityTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"hx-fileid"};
  // Members are initialised in the order of declaration, so dir_ must stay below tmp_, whose path
  // it copies.
  fs::path dir_ = tmp_.path();
};

TEST_F(FileIdentityTest, SurvivesRenameAndDiffersBetweenEntries) {
  std::ofstream(dir_ / "a") << "x";
  std::ofstream(dir_ / "b") << "y";
  fs::create_directory(dir_ / "d");
  auto a = DefaultFileIdentity().Of((dir_ / "a").string());
  auto b = DefaultFileIdentity().Of((dir_ / "b").string());
  auto d = DefaultFileIdentity().Of((dir_ / "d").string());
  HX_ASSERT_OK(a);
  HX_ASSERT_OK(b);
  HX_ASSERT_OK(d);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, *d);
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  // The low word keeps just the lower 32 bits of the inode number: inode 0x100000002 would give 2.
  // The cast cuts the expected value the same way.
  EXPECT_EQ(a->low, static_cast<std::uint32_t>(st.st_ino));
#endif

  // The move changes both the name and the folder, so an identity built from either of them would
  // fail the comparison below.
  fs::rename(dir_ / "a", dir_ / "d" / "moved");
  auto moved = DefaultFileIdentity().Of((dir_ / "d" / "moved").string());
  HX_ASSERT_OK(moved);
  EXPECT_EQ(*moved, *a);
}

// A file created after a deletion often gets the deleted file's inode; it must not get its id.
#ifndef _WIN32
TEST_F(FileIdentityTest, ReusedInodeGetsANewId) {
  // Reuse of an inode is up to the file system, so the loop counts how often it happened: it stops
  // after three reuses or twenty attempts.
  int reused = 0;
  for (int i = 0; i < 20 && reused < 3; ++i) {
    const auto p = dir_ / ("f" + std::to_string(i));
    std::ofstream(p) << "x";
    struct stat before;
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    auto old_id = DefaultFileIdentity().Of(p.string());
    HX_ASSERT_OK(old_id);
    // The old identity has to be read before this point, since the path names nothing afterwards.
    fs::remove(p);
    ::usleep(2000);  // birth times a clock tick apart
    const auto q = dir_ / ("g" + std::to_string(i));
    std::ofstream(q) << "y";
    struct stat after;
    ASSERT_EQ(::stat(q.c_str(), &after), 0);
    auto new_id = DefaultFileIdentity().Of(q.string());
    HX_ASSERT_OK(new_id);
    // Only a round in which both files had the same inode number tests anything; with different
    // inodes the identities would differ anyway.
    if (after.st_ino == before.st_ino) {
      ++reused;
      EXPECT_NE(*new_id, *old_id) << "inode " << after.st_ino;
    }
    fs::remove(q);
  }
  // Without a single reuse nothing was compared, so the test reports a skip and not a pass.
  if (reused == 0) GTEST_SKIP() << "this file system did not reuse an inode";
}
#else
// NTFS file ids carry a sequence number: a file made right after a deletion never gets the
// deleted file's id.
TEST_F(FileIdentityTest, ReusedInodeGetsANewId) {
  HX_SKIP_UNDER_WINE("the file id is the Linux inode, handed to the next new file at once");
  for (int i = 0; i < 20; ++i) {
    const auto p = dir_ / ("f" + std::to_string(i));
    std::ofstream(p) << "x";
    auto old_id = DefaultFileIdentity().Of(p.string());
    HX_ASSERT_OK(old_id);
    fs::remove(p);
    const auto q = dir_ / ("g" + std::to_string(i));
    std::ofstream(q) << "y";
    auto new_id = DefaultFileIdentity().Of(q.string());
    HX_ASSERT_OK(new_id);
    // Every round is compared here, with no need to spot a reused number first.
    EXPECT_NE(*new_id, *old_id);
    fs::remove(q);
  }
}
#endif

// The listing tells the same identity without opening the entry, where the system keeps birth
// times.
TEST_F(FileIdentityTest, ListingGivesTheSameIdentity) {
  std::ofstream(dir_ / "a") << "x";
  fs::create_directory(dir_ / "d");
  auto reader = DefaultDirListing().Open(dir_.string());
  HX_ASSERT_OK(reader);
  auto entries = (*reader)->Read(10);
  HX_ASSERT_OK(entries);
  // Exactly two entries also means that the listing leaves out "." and "..".
  ASSERT_EQ(entries->size(), 2u);
  for (const auto& e : *entries) {
    HX_ASSERT_OK(e.info);
    // One entry without an identity ends the whole test as skipped, so the entries after it are
    // not compared.
    if (!e.info->identity) GTEST_SKIP() << "no birth times on this file system";
    auto id = DefaultFileIdentity().Of((dir_ / e.name).string());
    HX_ASSERT_OK(id);
    EXPECT_EQ(*e.info->identity, *id) << e.name;
  }
}

TEST_F(FileIdentityTest, MissingPathIsNotFound) {
  EXPECT_THAT(DefaultFileIdentity().Of((dir_ / "none").string()), ErrorIs(hx::kNotFound));
  EXPECT_THAT(DefaultFileIdentity().OfTarget((dir_ / "none").string()), ErrorIs(hx::kNotFound));
}

// A link is itself to Of and the folder or file it names to OfTarget; an entry that is no link
// is the same to both.
TEST_F(FileIdentityTest, TargetOfALinkIsWhatItNames) {
  std::ofstream(dir_ / "a") << "x";
  fs::create_directory(dir_ / "d");
  for (const char* name : {"a", "d"}) {
    auto id = DefaultFileIdentity().Of((dir_ / name).string());
    HX_ASSERT_OK(id);
    EXPECT_THAT(DefaultFileIdentity().OfTarget((dir_ / name).string()),
                ::hx::testing::IsOkAndHolds(*id))
        << name;
  }
#ifdef _WIN32
  GTEST_SKIP() << "wine makes no links (scripts/win-folder-link-test.sh walks one made on Linux)";
#else
  fs::create_directory_symlink(dir_ / "d", dir_ / "dlink");
  // This link holds the relative name "a", which is resolved from the link's own folder and not
  // from the working directory; dlink above holds a full path. Both forms must lead to the target.
  fs::create_symlink("a", dir_ / "alink");
  // Making a link does not need its target to exist, and nothing here creates "nowhere".
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (const auto& [link, target] : {std::pair{"dlink", "d"}, std::pair{"alink", "a"}}) {
    auto self = DefaultFileIdentity().Of((dir_ / link).string());
    auto named = DefaultFileIdentity().Of((dir_ / target).string());
    HX_ASSERT_OK(self);
    HX_ASSERT_OK(named);
    // Without this check the next one would prove little: if Of() followed links as well, both
    // calls would agree on the target.
    EXPECT_NE(*self, *named) << link;
    EXPECT_THAT(DefaultFileIdentity().OfTarget((dir_ / link).string()),
                ::hx::testing::IsOkAndHolds(*named))
        << link;
  }
  // A link on the way is followed too.
  std::ofstream(dir_ / "d" / "in") << "y";
  // The last part of the path is a plain file and only the folder before it is a link, so the file
  // reached through dlink must match the one reached through d.
  auto in = DefaultFileIdentity().Of((dir_ / "d" / "in").string());
  HX_ASSERT_OK(in);
  EXPECT_THAT(DefaultFileIdentity().OfTarget((dir_ / "dlink" / "in").string()),
              ::hx::testing::IsOkAndHolds(*in));
  // The dangling link is itself an entry, so Of() succeeds on it, while OfTarget() finds nothing
  // at the other end.
  HX_EXPECT_OK(DefaultFileIdentity().Of((dir_ / "dangling").string()));
  EXPECT_THAT(DefaultFileIdentity().OfTarget((dir_ / "dangling").string()), ErrorIs(hx::kNotFound));
#endif
}

}  // namespace
}  // namespace hx::os
