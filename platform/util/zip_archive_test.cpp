#include "platform/util/zip_archive.h"

#include <Poco/DateTime.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace Nelvor::Util {
namespace {

// An archive of two members; with `zip64` it ends with a zip64 end record before the usual one.
std::string archive(bool zip64) {
  std::ostringstream out;
  Poco::Zip::Compress zip(out, true, zip64);
  for (const char* name : {"one.txt", "dir/two.txt"}) {
    std::istringstream in(std::string(3000, 'x') + name);
    zip.addFile(in, Poco::DateTime(), Poco::Path(name, Poco::Path::PATH_UNIX),
                Poco::Zip::ZipCommon::CM_DEFLATE, Poco::Zip::ZipCommon::CL_NORMAL);
  }
  zip.close();
  return out.str();
}

// A zip64 end record: its signature, the size it declares and its 44 bytes of fixed fields.
std::string zip64Record(std::uint64_t declared) {
  std::string record = "PK\x06\x06";
  for (int b = 0; b < 8; ++b) record += static_cast<char>(declared >> (8 * b) & 0xff);
  return record + std::string(44, '\0');
}

TEST(ZipArchiveTest, ReadsArchivesWithAndWithoutZip64Records) {
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64);
    const std::string bytes = archive(zip64);
    if (zip64) {
      ASSERT_NE(bytes.find("PK\x06\x06"), std::string::npos);
    }
    std::istringstream in(bytes);
    const Poco::Zip::ZipArchive zip = readZipArchive(in);
    ASSERT_NE(zip.findHeader("one.txt"), zip.headerEnd());
    ASSERT_NE(zip.findHeader("dir/two.txt"), zip.headerEnd());
    // The members still read from the same stream.
    in.clear();
    EXPECT_EQ(zip.findHeader("one.txt")->second.getUncompressedSize(), 3007u);
  }
}

// A zip64 end record that cannot be what it says is refused before the reader takes the size it
// declares (POCO allocated it: 1 GB for a record of 56 bytes).
TEST(ZipArchiveTest, RefusesZip64RecordsThatDoNotFit) {
  const std::string good = archive(true);
  const std::size_t at = good.find("PK\x06\x06");
  std::string oversized = good;
  oversized.replace(at + 4, 8, zip64Record(std::uint64_t{1} << 30).substr(4, 8));
  std::string justBeyond = good;
  justBeyond.replace(at + 4, 8, zip64Record(good.size() - at - 12 + 1).substr(4, 8));
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"a lone record declaring 1 GB", zip64Record(std::uint64_t{1} << 30) + std::string(100, 'x')},
      {"an archive's record declaring 1 GB", oversized},
      {"one byte more than the archive holds", justBeyond},
      {"a record cut short", good.substr(0, at + 20)},
      {"a signature at the very end", "PK\x06\x06"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.bytes);
    EXPECT_THROW(readZipArchive(in), Poco::Zip::ZipException);
  }
}

}  // namespace
}  // namespace Nelvor::Util
