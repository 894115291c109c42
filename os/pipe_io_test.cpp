/*
 * Tests reading a pipe to its end, stopping at a deadline, and turning inheritance off, each on a
 * real system pipe. NativePipe hides the platform's calls behind std::intptr_t ends, the form that
 * ReadPipeUntil and KeepFromChildren take. The write end decides the outcome of a read: closed it
 * gives true, left open it gives false at the deadline.
 */
#include "os/pipe_io.h"

#include <gtest/gtest.h>

#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace hx::os {
namespace {

// One pipe made with the system's own call; both ends closed with it.
class NativePipe {
 public:
  NativePipe() {
#ifdef _WIN32
    HANDLE r = nullptr, w = nullptr;
    // TRUE makes both ends inheritable, as ::pipe leaves them on POSIX, so the inheritance test
    // starts from the same state on both systems.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    EXPECT_TRUE(::CreatePipe(&r, &w, &inherit, 0));
    read_ = reinterpret_cast<std::intptr_t>(r);
    write_ = reinterpret_cast<std::intptr_t>(w);
#else
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    read_ = p[0];
    write_ = p[1];
#endif
  }
  ~NativePipe() {
    CloseWrite();
    Close(read_);
  }
  std::intptr_t read_end() const { return read_; }
  void Write(const std::string& text) {
#ifdef _WIN32
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(reinterpret_cast<HANDLE>(write_), text.data(),
                            static_cast<DWORD>(text.size()), &n, nullptr));
#else
    ASSERT_EQ(::write(static_cast<int>(write_), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
#endif
  }
  void CloseWrite() { Close(write_); }
  bool Inherited(std::intptr_t end) const {
#ifdef _WIN32
    DWORD flags = 0;
    EXPECT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(end), &flags));
    return (flags & HANDLE_FLAG_INHERIT) != 0;
#else
    return (::fcntl(static_cast<int>(end), F_GETFD) & FD_CLOEXEC) == 0;
#endif
  }

 private:
  // Taking the end by reference and setting it to -1 makes a second close do nothing. Without
  // that, the destructor after CloseWrite would close a number the system may have given to
  // something else.
  static void Close(std::intptr_t& end) {
    if (end == -1) return;
#ifdef _WIN32
    ::CloseHandle(reinterpret_cast<HANDLE>(end));
#else
    ::close(static_cast<int>(end));
#endif
    end = -1;
  }
  std::intptr_t read_ = -1;
  std::intptr_t write_ = -1;
};

std::chrono::steady_clock::time_point In(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

TEST(PipeIoTest, ReadsUntilTheWritersClose) {
  NativePipe pipe;
  std::thread writer([&] {
    pipe.Write("first ");
    pipe.Write("OK");
    pipe.CloseWrite();
  });
  std::string text;
  // The 60 seconds only bound a hang; the read returns as soon as the writer closes its end.
  auto ended = ReadPipeUntil(pipe.read_end(), text, In(std::chrono::seconds(60)));
  // Joined before the first ASSERT, because a failed one returns, and destroying a joinable thread
  // ends the program.
  writer.join();
  ASSERT_TRUE(ended.has_value()) << ended.error().message();
  EXPECT_TRUE(*ended);
  EXPECT_EQ(text, "first OK");
}

TEST(PipeIoTest, ADeadlineEndsTheReadWithWhatArrived) {
  NativePipe pipe;
  pipe.Write("partial");  // the write end stays open: no end of stream
  std::string text;
  auto ended = ReadPipeUntil(pipe.read_end(), text, In(std::chrono::milliseconds(100)));
  ASSERT_TRUE(ended.has_value()) << ended.error().message();
  EXPECT_FALSE(*ended);
  EXPECT_EQ(text, "partial");
}

TEST(PipeIoTest, AnEndKeptFromChildrenIsNotInherited) {
  NativePipe pipe;
  // Checks the starting state, since otherwise the last line could pass without KeepFromChildren
  // doing anything.
  ASSERT_TRUE(pipe.Inherited(pipe.read_end()));
  ASSERT_TRUE(KeepFromChildren(pipe.read_end()).has_value());
  EXPECT_FALSE(pipe.Inherited(pipe.read_end()));
}

}  // namespace
}  // namespace hx::os
