// Replays every kept fuzz input (seeds and past findings) through the readers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pkg/fuzzing/replay.h"
#include "platform/fuzz/fuzz_inputs.h"

namespace Nelvor::Fuzz {
namespace {

void replay(const std::string& target, hx::fuzz::Reader reader) {
  const std::filesystem::path dir = std::filesystem::path(HX_PLATFORM_CORPUS) / target;
  EXPECT_GT(hx::fuzz::ReplayCorpus(dir, reader), 0) << dir;
}

TEST(FuzzCorpusTest, MessageInputs) { replay("message", &message); }
TEST(FuzzCorpusTest, VariantBinaryInputs) { replay("variant_binary", &variantBinary); }
TEST(FuzzCorpusTest, VariantXmlInputs) { replay("variant_xml", &variantXml); }
TEST(FuzzCorpusTest, PoFileInputs) { replay("po", &poFile); }
TEST(FuzzCorpusTest, ManifestInputs) { replay("manifest", &manifest); }
TEST(FuzzCorpusTest, XmlReplyInputs) { replay("xml_reply", &xmlReply); }
TEST(FuzzCorpusTest, ErrorLogInputs) { replay("error_log", &errorLog); }
TEST(FuzzCorpusTest, JpegThumbnailInputs) { replay("jpeg_thumbnail", &jpegThumbnail); }
TEST(FuzzCorpusTest, ExifInputs) { replay("exif", &exif); }
TEST(FuzzCorpusTest, PluginUploadInputs) { replay("plugin_upload", &pluginUpload); }
TEST(FuzzCorpusTest, ImageDecodeInputs) { replay("image_decode", &imageDecode); }
TEST(FuzzCorpusTest, RequestFormsInputs) { replay("request_forms", &requestForms); }
TEST(FuzzCorpusTest, ActionUnzipInputs) { replay("action_unzip", &actionUnzip); }

}  // namespace
}  // namespace Nelvor::Fuzz
