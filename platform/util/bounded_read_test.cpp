#include "platform/util/bounded_read.h"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

namespace Nelvor::Util {
namespace {

// A stream of `size` bytes (or without end) that counts what it hands out.
class CountingSource : public std::streambuf {
 public:
  explicit CountingSource(std::size_t size = 0) : size_(size) {}
  std::size_t given() const { return given_; }

 protected:
  int_type underflow() override {
    if (size_ != 0 && given_ >= size_) return traits_type::eof();
    std::size_t n = sizeof block_;
    if (size_ != 0) n = std::min(n, size_ - given_);
    std::fill_n(block_, n, 'x');
    given_ += n;
    setg(block_, block_, block_ + n);
    return traits_type::to_int_type(block_[0]);
  }

 private:
  std::size_t size_;
  std::size_t given_ = 0;
  char block_[1000];
};

TEST(BoundedReadTest, ReadsUpToTheBoundAndRefusesMoreWithoutReadingOn) {
  const std::size_t kLimit = 100000;
  const struct {
    std::size_t size;  // 0: no end
    bool whole;
  } kCases[] = {{1, true}, {kLimit, true}, {kLimit + 1, false}, {3 * kLimit, false}, {0, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    CountingSource source(c.size);
    std::istream in(&source);
    std::string out = "kept:";
    EXPECT_EQ(readAtMost(in, kLimit, out), c.whole);
    if (c.whole) {
      EXPECT_EQ(out, "kept:" + std::string(c.size, 'x'));
    }
    // One block of the source past the bound at most.
    EXPECT_LE(source.given(), kLimit + 1000);
  }
}

TEST(BoundedReadTest, LogLinesShowTheStartOfALongBody) {
  EXPECT_EQ(bodyForLog("short"), "short");
  const std::string body(kMaxLoggedBodyBytes + 10, 'b');
  EXPECT_EQ(bodyForLog(body), std::string(kMaxLoggedBodyBytes, 'b') + "... (10 more bytes)");
}

}  // namespace
}  // namespace Nelvor::Util
