#include "os/fd_pipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

TEST(FdPipeTest, WhatIsWrittenAtOneEndIsReadAtTheOther) {
  int ends[2];
  HX_ASSERT_OK(OpenPipe(ends));
  const std::string text = "through the pipe";
  ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<int>(text.size()));
  ::close(ends[1]);
  std::string read;
  char buf[64];
  for (int n; (n = static_cast<int>(::read(ends[0], buf, sizeof buf))) > 0;) read.append(buf, n);
  ::close(ends[0]);
  EXPECT_EQ(read, text);
}

}  // namespace
}  // namespace hx::os
