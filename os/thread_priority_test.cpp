/*
 * Tests the lowering scope against the platform's real priorities and against a fake that can
 * refuse or ignore changes. The changes are made on short-lived threads, because a lowered thread
 * may lack the right to rise again and would pass its low priority on to later tests. The first
 * test uses two promises to hold one thread at the lowest priority while the other reads its own.
 */
#include "os/thread_priority.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "os/testing/fake_thread_priority.h"
#include "pkg/errors/testing.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace hx::os {
namespace {

// Runs `body` on a thread of its own, so that the test's thread keeps its priority.
template <typename Body>
void OnOwnThread(Body body) {
  std::thread thread(body);
  thread.join();
}

// Restoring a higher priority needs the right to raise it on POSIX.
bool MayRaisePriority() {
#ifdef _WIN32
  return true;
#else
  return ::geteuid() == 0;
#endif
}

TEST(ThreadPriorityTest, LowersOnlyTheCallingThreadAndRestoresItsFormerPriority) {
  auto& priority = DefaultThreadPriority();
  auto before = priority.Current();
  HX_ASSERT_OK(before);
  // On a thread already at the lowest priority, lowering would change nothing that the test could
  // see.
  ASSERT_NE(*before, priority.Lowest());
  std::promise<void> lowered;
  std::promise<void> checked;
  std::thread thread([&] {
    auto former = priority.Current();
    HX_ASSERT_OK(former);
    {
      LowestThreadPriority lowest(priority);
      EXPECT_TRUE(lowest.lowered());
      auto now = priority.Current();
      // Not a fatal check: leaving here would skip lowered.set_value() and keep the other thread
      // waiting for ever.
      HX_EXPECT_OK(now);
      if (now) {
        EXPECT_EQ(*now, priority.Lowest());
      }
      lowered.set_value();
      checked.get_future().wait();
      if (!MayRaisePriority()) {
        // Without the right to raise it, the restore must report a failure, and the thread ends
        // while still lowered.
        EXPECT_FALSE(lowest.restore().has_value());
        return;
      }
    }
    auto after = priority.Current();
    HX_ASSERT_OK(after);
    EXPECT_EQ(*after, *former);
  });
  // While that thread runs at the lowest priority, this one keeps its own.
  lowered.get_future().wait();
  auto meanwhile = priority.Current();
  // Released and joined before the checks below, since a fatal one returns, and destroying a
  // thread that is not joined ends the program.
  checked.set_value();
  thread.join();
  HX_ASSERT_OK(meanwhile);
  EXPECT_EQ(*meanwhile, *before);
}

TEST(ThreadPriorityTest, ASetPriorityIsReadBack) {
  auto& priority = DefaultThreadPriority();
#ifdef _WIN32
  const int wanted = THREAD_PRIORITY_BELOW_NORMAL;
#else
  const int wanted = 7;
#endif
  OnOwnThread([&] {
    HX_ASSERT_OK(priority.Set(wanted));
    auto now = priority.Current();
    HX_ASSERT_OK(now);
    EXPECT_EQ(*now, wanted);
  });
}

TEST(LowestThreadPriorityTest, ReportsWhatTheSystemDid) {
  struct Case {
    const char* name;
    bool refuse;
    bool ignore;
    bool lowered;
    bool restored;
  };
  // A refused change fails both ways. An ignored one reports success without effect, so lowered is
  // false although the restore succeeds.
  const Case cases[] = {
      {"granted", false, false, true, true},
      {"refused", true, false, false, false},
      {"ignored", false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeThreadPriority fake;
    fake.RefuseChanges(c.refuse);
    fake.IgnoreChanges(c.ignore);
    OnOwnThread([&] {
      LowestThreadPriority lowest(fake);
      EXPECT_EQ(lowest.lowered(), c.lowered);
      EXPECT_EQ(lowest.restore().has_value(), c.restored);
      EXPECT_EQ(*fake.Current(), 0);
      // Lowered once, restored once; the destructor does not restore again.
    });
    // Stops here on another count, as the lines below index both calls; refused and ignored calls
    // are expected in the list too.
    ASSERT_EQ(fake.Calls().size(), 2u);
    EXPECT_EQ(fake.Calls()[0].second, testing::FakeThreadPriority::kLowest);
    EXPECT_EQ(fake.Calls()[1].second, 0);
  }
}

TEST(LowestThreadPriorityTest, TheDestructorRestoresTheFormerPriority) {
  testing::FakeThreadPriority fake;
  OnOwnThread([&] {
    // Differs from the fake's starting value 0, so going back to the start instead of the former
    // priority would show.
    HX_ASSERT_OK(fake.Set(4));
    {
      LowestThreadPriority lowest(fake);
      EXPECT_EQ(*fake.Current(), testing::FakeThreadPriority::kLowest);
    }
    EXPECT_EQ(*fake.Current(), 4);
  });
}

}  // namespace
}  // namespace hx::os
