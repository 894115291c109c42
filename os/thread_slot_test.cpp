#include "os/thread_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace hx::os {
namespace {

std::atomic<int> made{0};
std::atomic<int> destroyed{0};
std::atomic<int> intact{0};  // destroyed with their text as it was made

// Holds a text too long for a string's own buffer, so that its destructor frees memory.
struct Counted {
  Counted() : text(200, 'x') { ++made; }
  ~Counted() {
    if (text == std::string(200, 'x')) ++intact;
    ++destroyed;
  }
  std::string text;
  int uses = 0;
};

TEST(ThreadSlotTest, EachThreadHasItsOwnValueDestroyedWhenTheThreadEnds) {
  static PerThread<Counted> slot;
  made = 0;
  destroyed = 0;
  intact = 0;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&wrong] {
      Counted& first = slot.Get();
      for (int n = 0; n < 100; ++n) ++slot.Get().uses;
      if (&slot.Get() != &first || first.uses != 100) ++wrong;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(made, 8);
  EXPECT_EQ(destroyed, 8);  // a thread's values are gone once it has ended
  EXPECT_EQ(intact, 8);

  // A thread that never asks has nothing to destroy; this one keeps its value to the end.
  std::thread([] {}).join();
  slot.Get().uses = 1;
  EXPECT_EQ(made, 9);
  EXPECT_EQ(destroyed, 8);
}

TEST(ThreadSlotTest, ASlotIsEmptyUntilSetAndNullIsNotDestroyed) {
  static int calls = 0;
  static ThreadSlot slot([](void*) { ++calls; });
  std::thread([] {
    EXPECT_EQ(slot.Get(), nullptr);
    static int value = 0;
    slot.Set(&value);
    EXPECT_EQ(slot.Get(), &value);
  }).join();
  EXPECT_EQ(calls, 1);
  std::thread([] {
    EXPECT_EQ(slot.Get(), nullptr);  // another thread's value is not this one's
    slot.Set(nullptr);
  }).join();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace hx::os
