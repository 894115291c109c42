#include "platform/data/raw_data.h"

#include <Poco/Net/SocketAddress.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/data/exceptions.h"

namespace Nelvor::Data {
namespace {

std::vector<unsigned char> bytesOf(const RawData& data) {
  return {data.getRawData(), data.getRawData() + data.getTotalBytes()};
}

TEST(RawDataTest, TypedWritesAreLittleEndian) {
  RawData data(std::uint64_t{4 + 7 + 7 + 8});
  ASSERT_TRUE(data.writeData(1));
  ASSERT_TRUE(data.writeData(std::string("ab")));
  ASSERT_TRUE(data.writeData(Poco::Net::SocketAddress("127.0.0.1", 80)));
  ASSERT_TRUE(data.writeData(std::uint64_t{0x0102030405060708ull}));
  EXPECT_EQ(bytesOf(data), (std::vector<unsigned char>{1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 0, 0, 0x7F, 0, 0, 1, 0,
                                                     0x50, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(data.getRemainingBytes(), 0u);
  EXPECT_FALSE(data.writeData(1));

  data.reset();
  int i = 0;
  std::string text;
  Poco::Net::SocketAddress address;
  std::uint64_t big = 0;
  ASSERT_TRUE(data.readData(i));
  ASSERT_TRUE(data.readData(text));
  ASSERT_TRUE(data.readData(address));
  ASSERT_TRUE(data.readData(big));
  EXPECT_EQ(i, 1);
  EXPECT_EQ(text, "ab");
  EXPECT_EQ(address.toString(), "127.0.0.1:80");
  EXPECT_EQ(big, 0x0102030405060708ull);
}

TEST(RawDataTest, TextReadsFollowTheLengthRules) {
  // length 0: success, destination untouched, 4 bytes consumed
  {
    unsigned char bytes[] = {0, 0, 0, 0};
    RawData data(bytes, sizeof bytes, false);
    std::string text = "keep";
    EXPECT_TRUE(data.readData(text));
    EXPECT_EQ(text, "keep");
    EXPECT_EQ(data.getRemainingBytes(), 0u);
  }
  // last byte not NUL: failure, the length stays consumed
  {
    unsigned char bytes[] = {2, 0, 0, 0, 'a', 'b'};
    RawData data(bytes, sizeof bytes, false);
    std::string text;
    EXPECT_FALSE(data.readData(text));
    EXPECT_EQ(data.getRemainingBytes(), 2u);
  }
  // length past the end: failure before any copy
  {
    unsigned char bytes[] = {0xFF, 0xFF, 0xFF, 0xFF, 'a'};
    RawData data(bytes, sizeof bytes, false);
    std::string text;
    EXPECT_FALSE(data.readData(text));
  }
  // fixed-size read with too few bytes does not move the cursor
  {
    unsigned char bytes[] = {1, 2, 3};
    RawData data(bytes, sizeof bytes, false);
    int value = 7;
    EXPECT_FALSE(data.readData(value));
    EXPECT_EQ(value, 7);
    EXPECT_EQ(data.getRemainingBytes(), 3u);
    unsigned char out[1];
    EXPECT_FALSE(data.readData(out, 0));
    EXPECT_TRUE(data.writeData(out, 0));
  }
}

TEST(RawDataTest, CopyAssignmentCopiesTheBytes) {
  auto a = std::make_shared<RawData>(std::uint64_t{4});
  a->writeData(42);
  RawData b(std::uint64_t{1});
  b = *a;
  a.reset();  // b must not refer to freed bytes, nor free them twice
  b.reset();
  int value = 0;
  ASSERT_TRUE(b.readData(value));
  EXPECT_EQ(value, 42);
  RawData c(b);
  c.getRawData()[0] = 9;
  EXPECT_EQ(b.getRawData()[0], 42);
}

TEST(RawDataTest, RefusesOwnedBuffersBeyondFourGiB) {
  EXPECT_THROW(RawData(std::uint64_t{0x100000000ull}), StdBootException);
}

TEST(RawDataTest, FilesAndBase64) {
  auto dir = std::filesystem::temp_directory_path() / ("rawdata_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "f.bin").string();
  RawData data(std::uint64_t{3});
  data.writeData(std::string()) ;  // does not fit: nothing written
  data.getRawData()[0] = 'x';
  ASSERT_TRUE(data.writeFile(path));
  RawData loaded(path);
  EXPECT_EQ(loaded.getTotalBytes(), 3u);
  EXPECT_EQ(loaded.getRawData()[0], 'x');
  try {
    RawData missing((dir / "missing").string());
    FAIL();
  } catch (const StdBootException& e) {
    EXPECT_STREQ(e.what(), "Cannot load RawData from file");
  }
  std::filesystem::remove_all(dir);

  unsigned char three[] = {'a', 'b', 'c'};
  std::string out;
  RawData::encode64(out, three, 3);
  EXPECT_EQ(out, "YWJj");
  std::vector<unsigned char> many(54, 'z');
  RawData::encode64(out, many.data(), many.size());
  EXPECT_EQ(out.size(), 74u);
  EXPECT_EQ(out.substr(72), "\r\n");
  std::string decoded = "pre";
  RawData::decode64("YW\r\nJj", decoded);
  EXPECT_EQ(decoded, "preabc");
}

}  // namespace
}  // namespace Nelvor::Data
