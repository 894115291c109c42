/*
 * Checks the text form of the error box, what the POSIX box writes, and the order in which the
 * fake records its boxes. The POSIX case points descriptor 2 at a file for the length of one call,
 * because the box writes to the descriptor itself and not through a stream.
 */
#include "os/message_box.h"

#include <gtest/gtest.h>

#include "os/testing/fake_error_box.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "os/testing/temp_dir.h"
#endif

namespace hx::os {
namespace {

TEST(ErrorBoxTest, TheTextFormPutsTheCaptionOnALineOfItsOwn) {
  EXPECT_EQ(ErrorBoxText("Start Error", "Unable to start!\n- check\n"),
            "Start Error\nUnable to start!\n- check\n");
  EXPECT_EQ(ErrorBoxText("Caption", "no line break"), "Caption\nno line break\n");
  // The break between the two empty parts already ends the text, so no second one is added.
  EXPECT_EQ(ErrorBoxText("", ""), "\n");
}

#ifndef _WIN32
TEST(ErrorBoxTest, ThePosixBoxWritesToStandardErrorAndReturns) {
  testing::TempDir dir("hx-box");
  const std::string path = dir.Path("stderr");
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  // Keeps the real standard error open under another number, so that it can be put back after the
  // call.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(file, STDERR_FILENO);
  DefaultErrorBox().Show("Nelvor Start Error", "Unable to start Nelvor!\n- caf\xc3\xa9\n");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  std::ifstream in(path, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "Nelvor Start Error\nUnable to start Nelvor!\n- caf\xc3\xa9\n");
}
#endif

TEST(ErrorBoxTest, TheFakeRecordsEachBoxInOrder) {
  testing::FakeErrorBox box;
  ErrorBox& shown = box;
  shown.Show("first", "one");
  shown.Show("second", "two");
  const auto boxes = box.ShownBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].caption, "first");
  EXPECT_EQ(boxes[0].text, "one");
  EXPECT_EQ(boxes[1].caption, "second");
  EXPECT_EQ(boxes[1].text, "two");
}

}  // namespace
}  // namespace hx::os
