/*
 * Runs the system's named mutexes through their contract, then checks the fake. Names carry the
 * process number, and on POSIX the lock files lie in a temporary folder, so that test runs side by
 * side do not meet. Within the process, a competing TryLock on a real mutex comes from a second
 * thread, because on Windows the owning thread could take the mutex again. A holder that ends
 * without letting go is an ended thread on Windows and a forked child on POSIX.
 */
#include "os/named_mutex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "os/testing/fake_named_mutexes.h"
#include "os/testing/temp_dir.h"
#include "pkg/errors/testing.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace hx::os {
namespace {

int ProcessId() {
#ifdef _WIN32
  return static_cast<int>(::GetCurrentProcessId());
#else
  return static_cast<int>(::getpid());
#endif
}

// On POSIX the mutex folder is a temporary one of the test; on Windows the names are made
// unique to the test process.
class NamedMutexTest : public ::testing::Test {
 protected:
  // The folder named here does not exist yet; the first Create makes it, which the test of its
  // permissions relies on.
  NamedMutexTest() {
#ifndef _WIN32
    ::setenv(kMutexFolderVariable, (dir_.path() + "/mutexes").c_str(), 1);
#endif
  }
  ~NamedMutexTest() override {
#ifndef _WIN32
    ::unsetenv(kMutexFolderVariable);
#endif
  }
  std::string Name(const std::string& base) const {
    return "hx-test-" + base + "-" + std::to_string(ProcessId());
  }
  // TryLock by a new object of `name` on a thread of its own.
  hx::Result<bool> TryLockElsewhere(const std::string& name) {
    // get() waits for the thread, so capturing by reference holds. The other object dies inside
    // the lambda, so a mutex it took is free again when the result arrives.
    return std::async(std::launch::async,
                      [&]() -> hx::Result<bool> {
                        auto other = DefaultNamedMutexes().Create(name);
                        if (!other) return std::unexpected(other.error());
                        return (*other)->TryLock();
                      })
        .get();
  }

  testing::TempDir dir_{"hx-mutex"};
};

TEST_F(NamedMutexTest, ANameExistsWhileAnObjectOfItLives) {
  auto& mutexes = DefaultNamedMutexes();
  const std::string name = Name("exists");
  auto before = mutexes.Exists(name);
  HX_ASSERT_OK(before);
  EXPECT_FALSE(*before);
  {
    auto mutex = mutexes.Create(name);
    HX_ASSERT_OK(mutex);
    auto during = mutexes.Exists(name);
    HX_ASSERT_OK(during);
    EXPECT_TRUE(*during);  // held unlocked, the name is still there
  }
  auto after = mutexes.Exists(name);
  HX_ASSERT_OK(after);
  EXPECT_FALSE(*after);
}

TEST_F(NamedMutexTest, OneHolderAtATimeUntilItIsDestroyed) {
  auto& mutexes = DefaultNamedMutexes();
  const std::string name = Name("guard");
  auto first = mutexes.Create(name);
  HX_ASSERT_OK(first);
  auto took = (*first)->TryLock();
  HX_ASSERT_OK(took);
  EXPECT_TRUE(*took);
  // A second TryLock by the holder reports that it still holds the mutex, not that it is busy.
  auto again = (*first)->TryLock();
  HX_ASSERT_OK(again);
  EXPECT_TRUE(*again);
  auto other = TryLockElsewhere(name);
  HX_ASSERT_OK(other);
  EXPECT_FALSE(*other);
  // Another name is not affected.
  auto unrelated = TryLockElsewhere(Name("other"));
  HX_ASSERT_OK(unrelated);
  EXPECT_TRUE(*unrelated);
  // Destroys the mutex object inside the result. The interface has no unlock call, so this is how
  // a holder lets go.
  first->reset();
  auto later = TryLockElsewhere(name);
  HX_ASSERT_OK(later);
  EXPECT_TRUE(*later);
}

TEST_F(NamedMutexTest, NamesThatCannotBeOneObjectAreRefused) {
  auto& mutexes = DefaultNamedMutexes();
  // Both calls must refuse these, since Exists looks a name up just as Create does.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "../up"}) {
    SCOPED_TRACE(bad);
    auto made = mutexes.Create(bad);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().code(), hx::kInvalidArgument);
    auto exists = mutexes.Exists(bad);
    ASSERT_FALSE(exists.has_value());
    EXPECT_EQ(exists.error().code(), hx::kInvalidArgument);
  }
  // A name with blanks, digits and dashes is an ordinary one.
  HX_EXPECT_OK(mutexes.Create(Name("Nelvor-http-10001 x")));
}

#ifdef _WIN32
TEST_F(NamedMutexTest, AMutexLeftTakenByAnEndedThreadIsReportedAbandoned) {
  auto& mutexes = DefaultNamedMutexes();
  const std::string name = Name("abandoned");
  auto holder = mutexes.Create(name);
  HX_ASSERT_OK(holder);
  std::thread([&] {
    auto took = (*holder)->TryLock();
    HX_EXPECT_OK(took);
  }).join();
  // The join above matters: while the owning thread still ran, the answer would be a plain false.
  // `holder` stays alive, so the kernel object and its abandoned state remain to be found.
  auto other = TryLockElsewhere(name);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code(), kAbandoned);
}
#else
TEST_F(NamedMutexTest, AnotherProcessHoldsTheNameUntilItEnds) {
  const std::string name = Name("process");
  int ready[2];
  int release[2];
  // One pipe tells the parent that the child has tried the lock; the other keeps the child alive
  // until the parent has looked.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child takes the mutex and dies without letting it go.
    ::close(ready[0]);
    ::close(release[1]);
    auto mutex = DefaultNamedMutexes().Create(name);
    // Failed checks in the child would not reach the parent's test result, so the outcome travels
    // as one byte, with an error counting as 'n'.
    char ok = mutex && (*mutex)->TryLock().value_or(false) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    // No byte is ever sent: the read returns when the parent closes its writing end.
    char done;
    (void)!::read(release[0], &done, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  auto exists = DefaultNamedMutexes().Exists(name);
  HX_EXPECT_OK(exists);
  EXPECT_TRUE(exists.value_or(false));
  // Made after the fork, so it has an open file description of its own; one inherited by the child
  // would share its locks.
  auto mine = DefaultNamedMutexes().Create(name);
  HX_ASSERT_OK(mine);
  auto refused = (*mine)->TryLock();
  HX_EXPECT_OK(refused);
  EXPECT_FALSE(refused.value_or(true));
  ::close(release[1]);
  int status = 0;
  // Once the child has been waited for, its descriptors are closed and its locks gone; an earlier
  // TryLock could still be refused.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(ready[0]);
  auto took = (*mine)->TryLock();
  HX_ASSERT_OK(took);
  EXPECT_TRUE(*took);
}

TEST_F(NamedMutexTest, TheFolderIsMadeOwnerOnly) {
  HX_ASSERT_OK(DefaultNamedMutexes().Create(Name("perm")));
  const auto perms = std::filesystem::status(dir_.path() + "/mutexes").permissions();
  EXPECT_EQ(perms, std::filesystem::perms::owner_all);
}
#endif

TEST(FakeNamedMutexesTest, KeepsNamesAndHoldersAndScriptedFailures) {
  testing::FakeNamedMutexes fake;
  auto a = fake.Create("app");
  HX_ASSERT_OK(a);
  auto b = fake.Create("app");
  HX_ASSERT_OK(b);
  EXPECT_TRUE(*fake.Exists("app"));
  EXPECT_FALSE(*fake.Exists("port"));
  EXPECT_TRUE(*(*a)->TryLock());
  // The fake counts holders by object, so the second one is refused even on the same thread.
  EXPECT_FALSE(*(*b)->TryLock());
  EXPECT_TRUE(fake.Locked("app"));
  a->reset();
  EXPECT_FALSE(fake.Locked("app"));
  EXPECT_TRUE(*(*b)->TryLock());
  b->reset();
  EXPECT_FALSE(*fake.Exists("app"));

  // The failure is set before the object exists and affects only TryLock; Create for the same name
  // still succeeds.
  fake.FailLock("port", hx::Error(kAbandoned));
  auto port = fake.Create("port");
  HX_ASSERT_OK(port);
  auto locked = (*port)->TryLock();
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().code(), kAbandoned);
  fake.FailCreate("broken", hx::Error(hx::kPermissionDenied));
  EXPECT_FALSE(fake.Create("broken").has_value());
  // Lists the calls in order, with repeated names and the failed "broken" included.
  EXPECT_EQ(fake.Created(), (std::vector<std::string>{"app", "app", "port", "broken"}));
}

}  // namespace
}  // namespace hx::os
