#include "platform/util/checksums.h"

#include <Poco/Checksum.h>
#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "platform/misc/testing/log_capture.h"
#include "platform/wxsqlite3/testing/temp_dir.h"

namespace Nelvor::Util {
namespace {

std::string crcOf(const std::string& bytes) {
  Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
  crc.update(bytes.data(), static_cast<unsigned>(bytes.size()));
  return std::to_string(crc.checksum());
}

std::string md5Of(const std::string& bytes) {
  Poco::MD5Engine md5;
  md5.update(bytes);
  return Poco::DigestEngine::digestToHex(md5.digest());
}

class ChecksumTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.File(name), std::ios::binary) << bytes;
    return dir_.File(name);
  }
  static std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return bytes;
  }
  hx::testing::TempDir dir_;
};

TEST_F(ChecksumTest, WholeFilesAcrossTheBlockBoundary) {
  // One block exactly, and one block plus a single byte.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1000}, std::size_t{3072000}, std::size_t{3072001}}) {
    const std::string bytes = pattern(size);
    const std::string path = write("f" + std::to_string(size), bytes);
    std::string crc, md5;
    ASSERT_TRUE(getFileCRC(path, crc));
    ASSERT_TRUE(getMD5FileChecksum(path, md5));
    EXPECT_EQ(crc, crcOf(bytes)) << size;
    EXPECT_EQ(md5, md5Of(bytes)) << size;
  }
}

TEST_F(ChecksumTest, StretchesShortReadsAndCancel) {
  const std::string bytes = pattern(1000);
  const std::string path = write("f", bytes);
  std::string crc, md5;
  ASSERT_TRUE(getFileCRC(path, crc, 100, 50));
  EXPECT_EQ(crc, crcOf(bytes.substr(100, 50)));
  ASSERT_TRUE(getMD5FileChecksum(path, md5, 100, 50));
  EXPECT_EQ(md5, md5Of(bytes.substr(100, 50)));

  // From 100 with the whole file's length: the one block comes short, so nothing is counted.
  ASSERT_TRUE(getFileCRC(path, crc, 100, -1));
  EXPECT_EQ(crc, "0");
  ASSERT_TRUE(getMD5FileChecksum(path, md5, 100, -1));
  EXPECT_EQ(md5, md5Of(""));

  volatile bool cancel = true;
  ASSERT_TRUE(getFileCRC(path, crc, -1, -1, &cancel));
  EXPECT_EQ(crc, "0");
  ASSERT_TRUE(getMD5FileChecksum(path, md5, -1, -1, &cancel));
  EXPECT_EQ(md5, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(ChecksumTest, MissingFileLeavesTheOutputAndStillLogsStartAndEnd) {
  hx::testing::LogCapture root("root");
  const std::string path = dir_.File("missing");
  std::string out = "before";
  EXPECT_FALSE(getFileCRC(path, out, 5, 7));
  EXPECT_FALSE(getMD5FileChecksum(path, out));
  EXPECT_EQ(out, "before");
  EXPECT_EQ(root.Lines(), (std::vector<std::string>{"CHECKSUM CALC:[" + path + "][5][7] START",
                                                    "CHECKSUM CALC:[" + path + "] END"}));
}

// A stream buffer that records the seeks asked of it.
class RecordingBuf : public std::streambuf {
 public:
  std::vector<std::pair<std::streamoff, std::ios::seekdir>> seeks;

 protected:
  pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode) override {
    seeks.emplace_back(off, dir);
    if (dir == std::ios::beg) position_ = off;
    if (dir == std::ios::cur) position_ += off;
    return pos_type(position_);
  }

 private:
  off_type position_ = 0;
};

TEST(LargeSeekTest, StepsOfOneByteShortOfTwoGiB) {
  RecordingBuf buf;
  std::istream in(&buf);
  ASSERT_TRUE(largeFileSeekg(&in, 5000000000LL));
  using Seek = std::pair<std::streamoff, std::ios::seekdir>;
  EXPECT_EQ(buf.seeks, (std::vector<Seek>{{0, std::ios::beg},
                                          {2147483647, std::ios::cur},
                                          {2147483647, std::ios::cur},
                                          {705032706, std::ios::cur}}));
  buf.seeks.clear();
  std::ostream out(&buf);
  out.setstate(std::ios::failbit);  // cleared first
  ASSERT_TRUE(largeFileSeekp(&out, 0));
  EXPECT_EQ(buf.seeks, (std::vector<Seek>{{0, std::ios::beg}}));
}

TEST_F(ChecksumTest, SeeksAndChecksumsBeyondFourGiBOfASparseFile) {
  const std::int64_t kFar = 5000000000LL;
  const std::string marker = "far away bytes";
  const std::string path = dir_.File("sparse");
  {
    std::ofstream out(path, std::ios::binary);
    ASSERT_TRUE(largeFileSeekp(&out, kFar));
    out << marker;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(largeFileSeekg(&in, kFar));
  std::string read(marker.size(), '\0');
  in.read(read.data(), static_cast<std::streamsize>(read.size()));
  EXPECT_EQ(read, marker);
  std::string crc, md5;
  ASSERT_TRUE(getFileCRC(path, crc, kFar, static_cast<std::int64_t>(marker.size())));
  EXPECT_EQ(crc, crcOf(marker));
  ASSERT_TRUE(
      getMD5FileChecksum(path, md5, kFar - 3, 3 + static_cast<std::int64_t>(marker.size())));
  EXPECT_EQ(md5, md5Of(std::string(3, '\0') + marker));
  // A negative position is refused.
  EXPECT_FALSE(largeFileSeekg(&in, -1));
}

TEST(MacIdTest, SixLowerCaseHexBytesAndStable) {
  const std::regex form("([0-9a-f]{2}:){5}[0-9a-f]{2}");
  const std::string id = getMacID();
  EXPECT_TRUE(std::regex_match(id, form)) << id;
  EXPECT_EQ(getMacID(), id);
  const std::string fallback = detail::macIDFromIdentity("machine identity");
  EXPECT_TRUE(std::regex_match(fallback, form)) << fallback;
  EXPECT_EQ(detail::macIDFromIdentity("machine identity"), fallback);
  EXPECT_NE(detail::macIDFromIdentity("another machine"), fallback);
  // A locally administered unicast address.
  const int first = std::stoi(fallback.substr(0, 2), nullptr, 16);
  EXPECT_EQ(first & 0x03, 0x02);
}

}  // namespace
}  // namespace Nelvor::Util
