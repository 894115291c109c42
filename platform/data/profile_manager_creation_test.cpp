// Profile creation's checks and profile deletion on real keyed profile.db files in a scratch
// application root (creation itself, which needs the account service, is tested in
// profile_manager_remote_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "platform/data/profile_manager.h"
#include "platform/data/records.h"
#include "platform/data/testing/profile_creation_fixture.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/util/checksums.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#endif

namespace Nelvor::Data {
namespace {

namespace fs = std::filesystem;
using Util::getSHA1Hash;

// Runs the refusals of profile creation and both ways of deleting a profile. A creation test takes
// a valid record(), spoils one thing, passes it to create() and reads the refusal from message_;
// the deletion tests make real folders with makeProfile() and call pm_ directly. Outcomes are
// judged by the return value, by what is left under profileDir() and by the captured log. Being
// logged in blocks creation and deletion by name, while deleteCurrentProfile() needs it, so the
// order of login() and logoutProfile() decides which check a call reaches.
class ProfileCreationTest : public hx::testing::ProfileCreationFixture {
 protected:
  void SetUp() override {
    ProfileCreationFixture::SetUp();
    // The blanks, tabs and mixed case are deliberate: "rootUser" and "ADMIN" below are refused
    // only if the entries are trimmed and compared without regard to case.
    writeResources({{"docs/names.txt", " Admin ,support,\tROOTUSER\t, system"}});
  }
};

TEST_F(ProfileCreationTest, ChecksComeInOrderWithTheirMessages) {
  struct Case {
    std::string what;
    std::function<void(Profile&)> change;
    bool recover;
    std::string message;
  };
  // Where a name breaks two rules, the message shows which check runs first: the empty name gets
  // "Bad Profile Name" and not the length text, and three two-byte letters count as 3 characters,
  // not 6 bytes, before the ASCII rule is reached.
  const std::vector<Case> cases = {
      {"empty name", [](Profile& p) { p.setProfileName(""); }, false, "Bad Profile Name"},
      {"3 characters", [](Profile& p) { p.setProfileName("abc"); }, false,
       "Profile name is too small"},
      {"3 characters, not ASCII", [](Profile& p) { p.setProfileName("\xC3\xA9\xC3\xA9\xC3\xA9"); },
       false, "Profile name is too small"},
      {"21 characters", [](Profile& p) { p.setProfileName(std::string(21, 'a')); }, false,
       "Profile Name exceeds 20 Characters"},
      {"blank", [](Profile& p) { p.setProfileName("ann smith"); }, false, "Bad Profile Name"},
      {"hyphen", [](Profile& p) { p.setProfileName("ann-smith"); }, false, "Bad Profile Name"},
      {"underscore", [](Profile& p) { p.setProfileName("ann_smith"); }, false, "Bad Profile Name"},
      {"dot", [](Profile& p) { p.setProfileName("ann.smith"); }, false, "Bad Profile Name"},
      {"slash", [](Profile& p) { p.setProfileName("..\\..\\x"); }, false, "Bad Profile Name"},
      {"non-ASCII letter", [](Profile& p) { p.setProfileName("j\xC3\xB6rgen"); }, false,
       "Bad Profile Name"},
      {"reserved, other case", [](Profile& p) { p.setProfileName("rootUser"); }, false,
       "Bad Profile Name"},
      {"reserved with blanks", [](Profile& p) { p.setProfileName("ADMIN"); }, false,
       "Bad Profile Name"},
      {"empty password", [](Profile& p) { p.setPassword(""); }, false, "Bad Password"},
      {"7 characters", [](Profile& p) { p.setPassword("1234567"); }, false, "Bad Password"},
      {"password is hint", [](Profile& p) { p.setHint(p.getPassword()); }, false,
       "Password and Hint cannot be the same"},
      {"password is question", [](Profile& p) { p.setSecretQn(p.getPassword()); }, false,
       "Password and Secret Question cannot be the same"},
      {"password is answer", [](Profile& p) { p.setSecretAns(p.getPassword()); }, false,
       "Password and Secret Answer cannot be the same"},
      {"hint is question",
       [](Profile& p) {
         // Both get a text that differs from the password, so the password comparisons pass and
         // the one between question and hint decides.
         p.setHint("same");
         p.setSecretQn("same");
       },
       false, "Secret Qn and Hint cannot be the same"},
      {"recovery without token", [](Profile&) {}, true,
       "Missing Recovery Token for Profile Recovery"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps an earlier change from causing a later refusal.
    Profile p = record("annsmith");
    c.change(p);
    EXPECT_FALSE(create(p, c.recover)) << c.what;
    EXPECT_EQ(message_, c.message) << c.what;
  }
  EXPECT_FALSE(fs::exists(profileDir("annsmith")));
  EXPECT_FALSE(fs::exists(profileDir("abc")));
}

TEST_F(ProfileCreationTest, RefusedWhileLoggedInAndWhenTheFolderExists) {
  hx::testing::LogCapture log("UserManager");
  // The folder is empty, without a profile.db, so its existence alone blocks the name, and "TAKEN"
  // meets it in lower case.
  fs::create_directories(profileDir("taken"));
  EXPECT_FALSE(create(record("TAKEN")));
  EXPECT_EQ(message_, "Profile Already Exists");
  EXPECT_TRUE(log.Contains("Profile already exists for createProfile!"));
  EXPECT_TRUE(fs::is_empty(profileDir("taken")));

  makeProfile("ann", key_);
  ASSERT_TRUE(login("ann", key_));
  // "bobby" is free and well formed, so being logged in is the one reason left to refuse it.
  EXPECT_FALSE(create(record("bobby")));
  EXPECT_EQ(message_, "Profile Already Logged In");
  EXPECT_TRUE(log.Contains("Cannot create profile when profile is logged in"));
  EXPECT_FALSE(fs::exists(profileDir("bobby")));
}

TEST_F(ProfileCreationTest, DeleteProfileChecksTheKeyAndCountsFailures) {
  makeProfile("ann", key_);
  makeProfile("bob", key_);
  hx::testing::LogCapture log("UserManager");

  EXPECT_FALSE(pm_->deleteProfile("ann", "", root_));
  EXPECT_FALSE(pm_->deleteProfile("..", key_, root_));
  // This path resolves to bob's real folder and the key is right for it, so nothing but the check
  // of the name stops the deletion.
  EXPECT_FALSE(pm_->deleteProfile("ann/../bob", key_, root_));
  EXPECT_EQ(log.Count("Bad Profile Name or Password"), 3);
  EXPECT_FALSE(pm_->deleteProfile("nobody", key_, root_));

  EXPECT_FALSE(pm_->deleteProfile("ann", getSHA1Hash("wrong"), root_));
  EXPECT_TRUE(log.Contains("Exception when processing DeleteProfile"));
  EXPECT_TRUE(fs::exists(profileDir("ann") / "profile.db"));
  EXPECT_TRUE(pm_->deleteProfile("ann", key_, root_));
  EXPECT_FALSE(fs::exists(profileDir("ann")));

  // While any profile is logged in nothing is touched.
  makeProfile("carl", key_);
  ASSERT_TRUE(login("carl", key_));
  // Name and key are right here; carl's session alone causes the refusal, which is why he is
  // logged out before the lock is tested.
  EXPECT_FALSE(pm_->deleteProfile("bob", key_, root_));
  EXPECT_TRUE(fs::exists(profileDir("bob") / "profile.db"));
  pm_->logoutProfile();

  // Wrong keys until the tracker locks; then even the right key is refused.
  for (int i = 0; i < 12; ++i) {
    // Moves the clock by 1,000 microseconds so that each failure has its own reading and counts;
    // twelve is more than the limit.
    clock_->advance(Poco::Timespan(0, 1000));
    pm_->deleteProfile("bob", getSHA1Hash("wrong" + std::to_string(i)), root_);
  }
  EXPECT_FALSE(pm_->deleteProfile("bob", key_, root_));
  EXPECT_TRUE(log.Contains("Too many Login Attempts, Locked!"));
  EXPECT_TRUE(fs::exists(profileDir("bob") / "profile.db"));
}

TEST_F(ProfileCreationTest, DeleteCurrentProfileLogsOutAndRemovesTheFolder) {
  makeProfile("ann", key_);
  int logouts = 0;
  // The second hook is the owner's log-out call; the counter shows that it runs exactly once.
  pm_->setOwnerHooks({nullptr, [&] { ++logouts; }, nullptr});
  EXPECT_FALSE(pm_->deleteCurrentProfile("ann", root_)) << "nobody logged in";
  ASSERT_TRUE(login("ann", key_));
  // The name must match exactly, case included, and a mismatch must not end the session.
  EXPECT_FALSE(pm_->deleteCurrentProfile("Ann", root_));
  EXPECT_TRUE(pm_->isProfileLoggedIn());

  EXPECT_TRUE(pm_->deleteCurrentProfile("ann", root_));
  EXPECT_FALSE(pm_->isProfileLoggedIn());
  EXPECT_EQ(logouts, 1);
  EXPECT_FALSE(fs::exists(profileDir("ann")));
  // The list is also empty while somebody is logged in, so this proves the removal only because
  // the log-out was checked first.
  EXPECT_EQ(pm_->getProfileList(root_, false), "<profiles></profiles>");
}

#ifndef _WIN32
// Makes a chain of folders inside `parent` whose innermost path is longer than the system's path
// limit, so that a removal by full paths fails; `removeDeepChain` takes it away again.
void makeDeepChain(const fs::path& parent) {
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string leaf(200, 'x');
  // With a PATH_MAX of 4096 this makes 4096 / 200 + 2 = 22 levels of 201 characters each, slash
  // included: 4,422 in all, past the limit.
  for (int i = 0; i < PATH_MAX / 200 + 2; ++i) {
    // Working relative to an open folder keeps each path handed to the system short, so the chain
    // can grow beyond what a full path could name.
    ASSERT_EQ(::mkdirat(fd, leaf.c_str(), 0700), 0);
    int next = ::openat(fd, leaf.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    // Checked after the parent is closed, because a failing ASSERT returns at once and would leak
    // that descriptor.
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
}
void removeDeepChain(int fd) {
  const std::string leaf(200, 'x');
  int next = ::openat(fd, leaf.c_str(), O_RDONLY | O_DIRECTORY);
  if (next < 0) return;
  // Goes to the innermost folder first, since a folder can be removed only when it is empty; a
  // level without the leaf ends the recursion. The caller keeps ownership of `fd`.
  removeDeepChain(next);
  ::close(next);
  ::unlinkat(fd, leaf.c_str(), AT_REMOVEDIR);
}

TEST_F(ProfileCreationTest, DeleteCurrentProfileThatCannotBeRemovedReportsFalse) {
  makeProfile("ann", key_);
  ASSERT_TRUE(login("ann", key_));
  makeDeepChain(profileDir("ann"));
  hx::testing::LogCapture log("UserManager");
  // The result is kept and judged later, so that the chain is gone before the expectations and the
  // clean-up run.
  bool removed = pm_->deleteCurrentProfile("ann", root_);
  {
    int fd = ::open(profileDir("ann").c_str(), O_RDONLY | O_DIRECTORY);
    // Opening also proves that the profile folder itself survived the failed removal.
    ASSERT_GE(fd, 0);
    removeDeepChain(fd);
    ::close(fd);
  }
  EXPECT_FALSE(removed);
  EXPECT_TRUE(log.Contains("Exception when processing DeleteCurrentProfile"));
  // The log-out is not undone when the removal fails.
  EXPECT_FALSE(pm_->isProfileLoggedIn());
}
#endif  // _WIN32

}  // namespace
}  // namespace Nelvor::Data
