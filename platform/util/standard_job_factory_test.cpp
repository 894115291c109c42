/*
 * Has a StandardJobFactory with a fake thread priority make one job of each kind, and checks that
 * isMediaJob tells them apart and that neither is running once made.
 */
#include <gtest/gtest.h>

#include "os/testing/fake_thread_priority.h"
#include "platform/util/job_manager.h"

namespace Nelvor::Util {
namespace {

TEST(StandardJobFactoryTest, MakesTheLibrarysJobsAndTellsThemApart) {
  hx::os::testing::FakeThreadPriority priority;
  StandardJobFactory factory(priority);
  auto media = factory.makeMediaJob("C:\\a", true, true);
  auto stream = factory.makeLiveStreamJob("C:\\v.mkv");
  EXPECT_TRUE(factory.isMediaJob(*media));
  EXPECT_FALSE(factory.isMediaJob(*stream));
  EXPECT_EQ(media->getFolder(), "C:\\a");
  // A stream job reports the full path of its file as its folder.
  EXPECT_EQ(stream->getFolder(), "C:\\v.mkv");
  EXPECT_EQ(stream->getTotal(), 1);
  EXPECT_FALSE(media->isRunning());
  EXPECT_FALSE(stream->isRunning());
}

}  // namespace
}  // namespace Nelvor::Util
