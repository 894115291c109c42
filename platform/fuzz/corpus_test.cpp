// Replays every kept fuzz input (seeds and past findings) through the readers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/fuzz/fuzz_inputs.h"

namespace Nelvor::Fuzz {
namespace {

void replay(const std::string& target, void (*reader)(const std::uint8_t*, std::size_t)) {
  std::filesystem::path dir = std::filesystem::path(HX_PLATFORM_CORPUS) / target;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    reader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  EXPECT_GT(count, 0) << dir;
}

TEST(FuzzCorpusTest, MessageInputs) { replay("message", &message); }
TEST(FuzzCorpusTest, VariantBinaryInputs) { replay("variant_binary", &variantBinary); }
TEST(FuzzCorpusTest, VariantXmlInputs) { replay("variant_xml", &variantXml); }
TEST(FuzzCorpusTest, PoFileInputs) { replay("po", &poFile); }
TEST(FuzzCorpusTest, ManifestInputs) { replay("manifest", &manifest); }
TEST(FuzzCorpusTest, ErrorLogInputs) { replay("error_log", &errorLog); }
TEST(FuzzCorpusTest, JpegThumbnailInputs) { replay("jpeg_thumbnail", &jpegThumbnail); }
TEST(FuzzCorpusTest, ExifInputs) { replay("exif", &exif); }

}  // namespace
}  // namespace Nelvor::Fuzz
