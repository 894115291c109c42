/*
 * Pins the text results of the path helpers and the special-folder look-ups. Splitting, separator
 * conversion, extension and trimming are pure text work, checked mainly with tables of input and
 * expected output. The special-folder tests run against a fake system installed through
 * `setSystemInfo`, which is state of the whole process, so their fixture puts it back after each
 * test. The last test needs the real system and therefore stands outside that fixture.
 */
#include <Poco/Path.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "os/system_info.h"
#include "platform/misc/singletons.h"
#include "platform/misc/testing/fake_system_info.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/util/path.h"

namespace Nelvor::Util {
namespace {

TEST(PathHelpersTest, SplitFolderCutsAtEitherSeparator) {
  const struct {
    const char* path;
    const char* last;
    const char* folder;
  } kCases[] = {
      {"C:/Users/u1/Music", "Music", "C:\\Users\\u1\\"},
      {"C:\\Users\\u1\\Music", "Music", "C:\\Users\\u1\\"},
      {"\\x\\y", "y", "\\x\\"},
      {"a//b", "b", "a\\\\"},
      {"C:/data/", "", "C:\\data\\"},
      {"/", "", "\\"},
  };
  for (const auto& c : kCases) {
    // `last` starts as "?" so that the cases expecting an empty last piece, as "C:/data/", show
    // that `splitFolder` really wrote it.
    std::string last = "?", folder;
    splitFolder(c.path, last, folder);
    EXPECT_EQ(last, c.last) << c.path;
    EXPECT_EQ(folder, c.folder) << c.path;
  }
  // The folder is appended to; a bare name and the empty path leave it as it was.
  std::string last, folder = "keep\\";
  splitFolder("a\\b", last, folder);
  EXPECT_EQ(folder, "keep\\a\\");
  splitFolder("file.txt", last, folder);
  EXPECT_EQ(last, "file.txt");
  EXPECT_EQ(folder, "keep\\a\\");
  // The empty path must not even write `last`; compare "/", which cuts into two empty pieces and
  // so sets it to the empty text.
  last = "unchanged";
  splitFolder("", last, folder);
  EXPECT_EQ(last, "unchanged");
  EXPECT_EQ(folder, "keep\\a\\");
}

TEST(PathHelpersTest, SeparatorConversions) {
  EXPECT_EQ(convertPathToCanonical("C:\\a/b\\c", true), "C:/a/b/c");
  EXPECT_EQ(convertPathToCanonical("C:\\a/b\\c", false), "C:\\a/b\\c");
  EXPECT_EQ(convertPathToNative("C:/a\\b/"), "C:\\a\\b\\");
  // Conversion goes character by character: the doubled separator stays doubled and is not
  // collapsed.
  EXPECT_EQ(convertPathToNonNative("C:\\a\\\\b/c\\"), "C:/a//b/c/");
  EXPECT_EQ(convertPathToWindows("C:/a/b"), "C:\\\\a\\\\b");
  // In the text itself the two leading backslashes become four and the single "/" becomes two.
  EXPECT_EQ(convertPathToWindows("\\\\host/x"), "\\\\\\\\host\\\\x");
  EXPECT_EQ(convertPathToWindows(""), "");
}

TEST(PathHelpersTest, EndingSeparators) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {{"", ""},
                {"C:\\data", "C:\\data\\"},
                {"C:\\data\\\\", "C:\\data\\"},
                {"C:/data/", "C:\\data\\"},
                {"C:/data/\\/", "C:\\data\\"},
                {"/", "\\"},
                {"rel", "rel\\"},
                {"C:/a/b", "C:\\a\\b\\"}};
  for (const auto& c : kCases) {
    // The old content shows that the result is replaced, not appended to as `splitFolder` does
    // with its folder, and that an empty path clears it.
    std::string out = "stale";
    addEndingSeparator(c.in, out);
    EXPECT_EQ(out, c.out) << c.in;
  }
  const struct {
    const char* in;
    const char* out;
  } kUrls[] = {{"", ""}, {"http://h/a", "http://h/a/"}, {"http://h/a/", "http://h/a/"}};
  for (const auto& c : kUrls) {
    std::string out = "stale";
    addSeparatorToURL(c.in, out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(PathHelpersTest, ExtensionOfTheLastComponent) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {{"archive.tar.gz", "gz"},
                {"C:\\dir.old\\file", ""},
                {"C:\\dir\\photo.JPG", "JPG"},
                {"C:/dir/a.txt", "txt"},
                {"C:\\dir.x\\", ""},
                {"noext", ""},
                {"", ""}};
  // A dot in a folder name does not count: "C:\dir.old\file" has no extension, and neither has
  // "C:\dir.x\", whose last component is empty.
  for (const auto& c : kCases) EXPECT_EQ(getExtension(c.in), c.out) << c.in;
  // Bare names, which take a shorter way, answer as the path library does.
  for (const char* name : {".bashrc", "trailing.", "a.b.c", "...", "x", "two  spaces. t x",
                           "\xc3\xa9t\xc3\xa9.Png", ".", "..", "~user.cfg", "a;b.c", "*.?"}) {
    // The expected value comes from Poco's own Windows-style parse, so the shorter way is held to
    // the library for dot-only, non-ASCII and wildcard names too.
    EXPECT_EQ(getExtension(name), Poco::Path(name, Poco::Path::PATH_WINDOWS).getExtension())
        << name;
  }
}

TEST(PathHelpersTest, ExtensionOfAnUnparsablePathIsEmptyAndTraced) {
  hx::testing::LogCapture root("root");
  // A drive letter without a separator after it is a syntax error to the path library; the caller
  // gets an empty text and not an exception.
  EXPECT_EQ(getExtension("C:file.txt"), "");
  ASSERT_EQ(root.Lines().size(), 1u);
  // `rfind` with position 0 tests for a prefix; the exception's text after it is left open.
  EXPECT_EQ(root.Lines()[0].rfind("Nelvor::Util::getExtensionException ignored ", 0), 0u)
      << root.Lines()[0];
}

TEST(PathHelpersTest, TrimRemovesClassicWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim(" \tinner  text\r\n"), "inner  text");
  EXPECT_EQ(trim("\v\f x \v"), "x");
  EXPECT_EQ(trim(" \t\r\n"), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("none"), "none");
}

// Gives each test its own fake system. `TearDown` runs before the member `system_` is destroyed,
// so the null passed there drops the installed pointer while the fake still lives.
class SpecialFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { setSystemInfo(&system_); }
  void TearDown() override {
    setSystemInfo(nullptr);
    // The service flag outlives a test as well; left on, it would make `getUserPath` answer empty
    // in later tests.
    RunningAsService(false);
  }
  hx::testing::FakeSystemInfo system_;
};

TEST_F(SpecialFolderTest, FoldersByNumberInTheWindowsForm) {
  system_.specialFolders = {{hx::os::kDesktopFolder, "/home/u1/Desktop"},
                            {hx::os::kDocumentsFolder, "/home/u1/Documents"},
                            {hx::os::kMusicFolder, "/home/u1/Music"},
                            {hx::os::kVideosFolder, "/home/u1/Videos"}};
  // The plain numbers are deliberate: they tie the named constants used as keys above to the CSIDL
  // values that callers pass.
  EXPECT_EQ(getSpecialFolderPath(0), "\\home\\u1\\Desktop");
  EXPECT_EQ(getSpecialFolderPath(5), "\\home\\u1\\Documents");
  EXPECT_EQ(getSpecialFolderPath(13), "\\home\\u1\\Music");
  EXPECT_EQ(getSpecialFolderPath(14), "\\home\\u1\\Videos");
  EXPECT_EQ(getSpecialFolderPath(39), "");  // a folder the system cannot give
#ifdef _WIN32
  EXPECT_EQ(nativePath(getSpecialFolderPath(13)), "\\home\\u1\\Music");
#else
  EXPECT_EQ(nativePath(getSpecialFolderPath(13)), "/home/u1/Music");
#endif
}

TEST_F(SpecialFolderTest, UserPathHoldsTheMusicFolder) {
  system_.specialFolders = {{hx::os::kMusicFolder, "C:\\Users\\u1\\Music"}};
  EXPECT_EQ(getUserPath(), "C:\\Users\\u1\\");
  system_.specialFolders = {{hx::os::kMusicFolder, "/home/u1/Music"}};
  EXPECT_EQ(getUserPath(), "\\home\\u1\\");
  // The music folder is still set in the fake, so the empty answer can only come from the service
  // flag.
  RunningAsService(true);
  EXPECT_EQ(getUserPath(), "");
  // The flag goes off before the folders are cleared, so that the next empty answer is due to the
  // absent music folder alone.
  RunningAsService(false);
  system_.specialFolders.clear();
  EXPECT_EQ(getUserPath(), "");
}

TEST_F(SpecialFolderTest, ProgramFolderAndWorkingFolder) {
  system_.programFolder = "/opt/harbex/bin";
  system_.workingFolder = "/tmp";
  EXPECT_EQ(getCurrentExePath(), "\\opt\\harbex\\bin");
  EXPECT_EQ(setWorkingDirectoryToExePath(), "\\opt\\harbex\\bin");
  // The caller gets the Windows form, but the system is handed the native one; "/tmp" above makes
  // the change visible.
  EXPECT_EQ(system_.workingFolder, "/opt/harbex/bin");
}

TEST(SpecialFolderSystemTest, TheSystemsMusicFolderIsUnderHome) {
  // Without a fake, the OS layer's own answer: the music folder of this user.
  const std::string music = getSpecialFolderPath(hx::os::kMusicFolder);
  // Fatal on purpose: the checks below read single characters, which an empty text does not have.
  ASSERT_FALSE(music.empty());
#ifdef _WIN32
  ASSERT_GT(music.size(), 2u);
  EXPECT_EQ(music[1], ':') << music;  // a drive path
  const char* kProgram = "platform_test.exe";
#else
  EXPECT_EQ(nativePath(music).front(), '/');
  const char* kProgram = "platform_test";
#endif
  // The test program's own folder.
  const std::string program = nativePath(getCurrentExePath());
  // Looks for the test program's own file in the reported folder, so `kProgram` must follow the
  // name of the built program.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(program) / kProgram)) << program;
}

}  // namespace
}  // namespace Nelvor::Util
