/*
 * Checks the object from DefaultSystemInfo against the real system, mostly by asking the same
 * question through a separate call or by setting up the environment and a temporary folder first.
 * The environment and the working folder belong to the whole process, so a test that changes them
 * has to put them back. The fixture does this for variables through ScopedEnv, while the working
 * folder is restored by hand. Console ownership depends on the session a process runs in, so that
 * test starts this program again as a child on a new terminal and reads what it prints.
 */
#include "os/system_info.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "os/testing/temp_dir.h"
#include "os/testing/test_child.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  // A saved nullopt means that the variable did not exist before, so it is removed again and not
  // left behind as an empty one.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first Set of a name records the old value. XDG_DATA_HOME is set twice in one test
    // below; saving again on the second call would keep the test's own value as the one to
    // restore.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // getenv's pointer may go stale once setenv runs, so the text is copied here.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Member order matters: dir_ is built from temp_, so temp_ must come first. Destruction runs
// backwards, so the variables are restored before the temporary folder object goes.
class SystemInfoTest : public ::testing::Test {
 protected:
  hx::os::testing::TempDir temp_{"hx-sysinfo"};
  fs::path dir_ = temp_.path();
  ScopedEnv env_;
  SystemInfo& info_ = DefaultSystemInfo();
};

TEST_F(SystemInfoTest, ProgramFileAndFolder) {
  auto file = info_.ProgramFile();
  HX_ASSERT_OK(file);
  EXPECT_EQ(*file, fs::canonical("/proc/self/exe").string());
  // Compared with the parent of the path just read, so the check holds wherever the test program
  // was built.
  EXPECT_EQ(info_.ProgramFolder(), fs::path(*file).parent_path().string());
}

TEST_F(SystemInfoTest, WorkingFolderIsReadAndSet) {
  auto before = info_.WorkingFolder();
  HX_ASSERT_OK(before);
  HX_ASSERT_OK(info_.SetWorkingFolder(dir_.string()));
  // getcwd reports a path free of symbolic links, so the expected path is made canonical too.
  // Otherwise the check would fail where the temporary folder is reached through a link.
  EXPECT_EQ(info_.WorkingFolder(), fs::canonical(dir_).string());
  EXPECT_THAT(info_.SetWorkingFolder((dir_ / "missing").string()),
              hx::testing::ErrorIs(hx::kNotFound));
  // Later tests in this process would otherwise start in this test's temporary folder.
  HX_ASSERT_OK(info_.SetWorkingFolder(*before));
}

TEST_F(SystemInfoTest, SpecialFoldersFollowTheUserFoldersElseTheHomeFolder) {
  // This folder is never created: the answers are built as text, and no check that they exist is
  // expected.
  const std::string home = (dir_ / "home").string();
  env_.Set("HOME", home);
  env_.Set("XDG_CONFIG_HOME", (dir_ / "config").string());
  fs::create_directories(dir_ / "config");
  // Each line serves one case: a comment to pass over, a $HOME to expand, a relative path with a
  // trailing slash, and an entry that must lose to the environment variable. The desktop has no
  // entry, so it takes the fallback.
  std::ofstream(dir_ / "config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                       "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n"
                                                       "XDG_VIDEOS_DIR=\"Films/\"\n"
                                                       "XDG_MUSIC_DIR=\"/srv/ignored\"\n";
  // The developer's own session may set these, and a set variable would win over the file.
  env_.Set("XDG_DESKTOP_DIR", std::nullopt);
  env_.Set("XDG_DOCUMENTS_DIR", std::nullopt);
  env_.Set("XDG_VIDEOS_DIR", std::nullopt);
  env_.Set("XDG_MUSIC_DIR", "/srv/music");  // the variable comes before the file
  const struct {
    int csidl;
    std::string folder;
  } kCases[] = {
      {kDesktopFolder, home + "/Desktop"},
      {kDocumentsFolder, home + "/Papers"},
      {kMusicFolder, "/srv/music"},
      {kVideosFolder, home + "/Films"},
  };
  for (const auto& c : kCases) EXPECT_EQ(info_.SpecialFolder(c.csidl), c.folder) << c.csidl;
  EXPECT_EQ(info_.DocumentsFolder(), home + "/Papers");
  // A number outside the handled cases must fail and not fall back to some folder.
  EXPECT_THAT(info_.SpecialFolder(26), hx::testing::ErrorIs(hx::kNotFound));

  // With the file gone, the next calls must give the fallback names at once, which also shows that
  // no earlier answer is kept.
  fs::remove(dir_ / "config" / "user-dirs.dirs");
  EXPECT_EQ(info_.DocumentsFolder(), home + "/Documents");
  EXPECT_EQ(info_.SpecialFolder(kVideosFolder), home + "/Videos");

  env_.Set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(info_.ApplicationDataFolder(), home + "/.local/share");
  env_.Set("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(info_.ApplicationDataFolder(), "/srv/data");
}

TEST_F(SystemInfoTest, NamesOfTheMachineAndTheAccounts) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(info_.ComputerName(), std::string(host));
  const passwd* real = ::getpwuid(::getuid());
  ASSERT_NE(real, nullptr);
  // Checked before the second getpwuid call, because that call may overwrite the record that real
  // points to.
  EXPECT_EQ(info_.UserName(), std::string(real->pw_name));
  const passwd* effective = ::getpwuid(::geteuid());
  ASSERT_NE(effective, nullptr);
  EXPECT_EQ(info_.ProcessAccountName(), std::string(effective->pw_name));
  EXPECT_EQ(info_.IsElevated(), ::geteuid() == 0);
}

TEST(LocaleNameTest, PosixNamesBecomeTheRegionForm) {
  const struct {
    std::string posix;
    std::string name;
  } kCases[] = {
      {"de_DE.UTF-8", "de-DE"}, {"fr_CA", "fr-CA"}, {"sr_RS@latin", "sr-RS"},
      {"zh_TW.Big5", "zh-TW"},  {"en", "en"},       {"C", ""},
      {"C.UTF-8", ""},          {"POSIX", ""},      {"", ""},
  };
  // The input is printed on a failure, since the table's rows otherwise look alike in the output.
  // Rows cover the cut at "." and at "@", a name without a region, and the names that mean no
  // locale.
  for (const auto& c : kCases) EXPECT_EQ(LocaleNameFromPosix(c.posix), c.name) << c.posix;
}

TEST_F(SystemInfoTest, DefaultLocaleComesFromTheEnvironmentInItsOrder) {
  const struct {
    std::optional<std::string> lc_all, lc_messages, lang;
    std::string name;
  } kCases[] = {
      {"fr_CA.UTF-8", "de_DE.UTF-8", "es_ES.UTF-8", "fr-CA"},
      {"", "de_DE.UTF-8", "es_ES.UTF-8", "de-DE"},  // an empty variable counts as unset
      {std::nullopt, std::nullopt, "ko_KR.UTF-8", "ko-KR"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {std::nullopt, std::nullopt, "C.UTF-8", ""},
  };
  for (const auto& c : kCases) {
    // Every row sets or removes all three variables, so nothing carries over from the row before
    // or from the developer's session.
    env_.Set("LC_ALL", c.lc_all);
    env_.Set("LC_MESSAGES", c.lc_messages);
    env_.Set("LANG", c.lang);
    EXPECT_EQ(info_.DefaultLocaleName(), c.name);
  }
}

TEST_F(SystemInfoTest, CodePagesAreTheCharacterSetOfTheLocale) {
  // LC_ALL alone decides in the rows below; clearing the other two keeps the session's own
  // settings out of the result.
  env_.Set("LC_CTYPE", std::nullopt);
  env_.Set("LANG", std::nullopt);
  const struct {
    std::string lc_all;
    std::string set;
  } kCases[] = {
      {"C", "ANSI_X3.4-1968"},
      {"C.UTF-8", "UTF-8"},
      {"xx_YY.ISO-8859-15@euro", "ISO-8859-15"},  // not installed: the name says
  };
  for (const auto& c : kCases) {
    env_.Set("LC_ALL", c.lc_all);
    // Both code pages are held to the same expected set, since on this platform they come from one
    // source.
    EXPECT_EQ(info_.AnsiCodePage(), c.set) << c.lc_all;
    EXPECT_EQ(info_.OemCodePage(), c.set) << c.lc_all;
  }
  info_.SuppressCriticalErrorDialogs();  // nothing to do here, but callable
}

HX_TEST_CHILD_CASE(owns_console) {
  auto& info = DefaultSystemInfo();
  info.FlushStdin();
  // RunOnTerminal returns this line as text and the test searches it for "owns=1 setup=1" or
  // "owns=0 setup=1", so its wording must change together with those checks.
  std::printf("owns=%d setup=%d\n", info.OwnsConsole(), info.SetupConsole());
  return 0;
}

// Runs child case owns_console on a new terminal, as its session leader when `lead`.
std::string RunOnTerminal(bool lead) {
  int master = -1;
  const auto options = hx::os::testing::ChildCaseOptions("owns_console");
  std::vector<std::string> texts = {options.program};
  texts.insert(texts.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The pointers lead into texts, which must not grow or change from here until execv has used
  // them. The closing null marks the end of the list for execv.
  for (auto& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  // The arguments are ready before the fork, so the child has little to do but exec. Without lead,
  // the first child stays and waits while its own child runs the case: if the session leader left
  // early, the terminal would be hung up under the other process.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // forkpty made the child the terminal's session leader; a second fork is a mere member.
    if (!lead && ::fork() != 0) {
      int status = 0;
      ::wait(&status);
      ::_exit(0);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Reading goes on until read gives 0 or an error. On Linux the master side reports an error, not
  // an end of file, once the last process has closed the terminal, so that error is the normal end
  // here.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// Both runs use the same child case on a fresh terminal, so session leadership is what separates
// the two answers.
TEST(SystemInfoConsoleTest, OwnsTheConsoleOnlyAsTheTerminalsSessionLeader) {
  EXPECT_NE(RunOnTerminal(true).find("owns=1 setup=1"), std::string::npos);
  EXPECT_NE(RunOnTerminal(false).find("owns=0 setup=1"), std::string::npos);
}

}  // namespace
}  // namespace hx::os
