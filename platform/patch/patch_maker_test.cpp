#include "platform/patch/patch_maker.h"

#include <Poco/InflatingStream.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/misc/temp_dir_test_util.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/plugin/manifest.h"
#include "platform/plugin/testing/signing_keys.h"
#include "platform/util/checksums.h"

namespace Nelvor::Patch {
namespace {

namespace fs = std::filesystem;
using hx::testing::LogCapture;
using hx::testing::SigningKeys;

std::string gunzip(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Poco::InflatingInputStream inflate(in, Poco::InflatingStreamBuf::STREAM_GZIP);
  std::ostringstream out;
  out << inflate.rdbuf();
  return out.str();
}

class PatchMakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("in/plain.txt", "plain text");
    dir_.write("in/.hidden", "hidden");
    dir_.write("in/bin/tool", std::string(20000, 'x'));
    fs::permissions(dir_.path() / "in/bin/tool", fs::perms::owner_exec, fs::perm_options::add);
    auto meta = hx::testing::localMeta("core");
    meta.Version = "2.0.0.0";
    Plugin::Manifest templ(meta);
    templ.addFileData("stale", "00", "stale", false);
    ASSERT_TRUE(hx::testing::writeSigned(templ, (dir_.path() / "template.xml").string()));
  }
  std::string in() const { return (dir_.path() / "in").string(); }
  std::string out() const { return (dir_.path() / "out").string(); }
  std::string templ() const { return (dir_.path() / "template.xml").string(); }

  Nelvor::testing::ScratchDir dir_{"patch_maker"};
  hx::testing::ScopedManifestKey key_;
};

TEST_F(PatchMakerTest, TreeReadsBackVerifiedAndEveryCopyExpandsToItsInput) {
  LogCapture log("BootPatcher");
  PatchMaker maker;
  ASSERT_TRUE(
      maker.run(in(), out(), templ(), "3.1.0.0", "", "", SigningKeys::get().privateKey, "7"));
  EXPECT_TRUE(log.Contains("Setting Manifest Version to 3.1.0.0"));

  Plugin::Manifest manifest;
  LogCapture manifestLog("Manifest");
  ASSERT_TRUE(manifest.loadData((dir_.path() / "out/manifest.xml").string(), true))
      << ::testing::PrintToString(manifestLog.Lines()) << dir_.read("out/manifest.xml");
  EXPECT_EQ(manifest.getMetaData().Version, "3.1.0.0");
  EXPECT_EQ(manifest.getMetaData().Name, "core");
  const auto& files = manifest.getFileList();
  std::vector<std::string> paths;
  for (const auto& [path, file] : files) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{".hidden", "bin/tool", "plain.txt"}));
  for (const auto& [path, file] : files) {
    SCOPED_TRACE(path);
    const fs::path input = dir_.path() / "in" / path;
    std::string sum;
    ASSERT_TRUE(Util::getMD5FileChecksum(input.string(), sum));
    EXPECT_EQ(file->getCheckSum(), sum);
    EXPECT_EQ(file->getFileName(), input.filename().string());
#ifdef _WIN32
    EXPECT_FALSE(file->isExecutable());  // no execute bit: only program names say so there
#else
    EXPECT_EQ(file->isExecutable(), path == "bin/tool");
#endif
    std::ifstream original(input, std::ios::binary);
    std::ostringstream bytes;
    bytes << original.rdbuf();
    EXPECT_EQ(gunzip(dir_.path() / "out" / (path + ".gz")), bytes.str());
  }

  // A second run over the same output replaces the copies and the manifest.
  dir_.write("in/plain.txt", "changed");
  ASSERT_TRUE(maker.run(in(), out(), templ(), "", "", "", SigningKeys::get().privateKey, "7"));
  EXPECT_EQ(gunzip(dir_.path() / "out/plain.txt.gz"), "changed");
  Plugin::Manifest again;
  ASSERT_TRUE(again.loadData((dir_.path() / "out/manifest.xml").string(), true));
  EXPECT_EQ(again.getMetaData().Version, "2.0.0.0");  // the template's
}

TEST_F(PatchMakerTest, FailuresAreLoggedAndReturnFalse) {
  LogCapture log("BootPatcher");
  PatchMaker maker;
  // An unreadable template: default values, version "0.0.0.0".
  ASSERT_TRUE(maker.run(in(), out(), (dir_.path() / "none.xml").string(), "", "", "",
                        SigningKeys::get().privateKey, "1"));
  EXPECT_TRUE(log.Contains("Failed parsing manifest file!, creating manifest with default values"));
  EXPECT_TRUE(log.Contains("Setting Manifest Version to 0.0.0.0"));

  // An output folder that cannot be made.
  dir_.write("blocker", "a file");
  EXPECT_FALSE(maker.run(in(), (dir_.path() / "blocker/out").string(), templ(), "", "", "",
                         SigningKeys::get().privateKey, "1"));
  EXPECT_TRUE(log.Contains("Failed creating output directory!"));

  // An input file that cannot be read ends the walk; no manifest is written. (Windows has no
  // permission bits that make a file unreadable to its owner.)
#ifndef _WIN32
  if (::geteuid() != 0) {
    fs::permissions(dir_.path() / "in/plain.txt", fs::perms::none);
    EXPECT_FALSE(maker.run(in(), (dir_.path() / "out2").string(), templ(), "", "", "",
                           SigningKeys::get().privateKey, "1"));
    EXPECT_FALSE(fs::exists(dir_.path() / "out2/manifest.xml"));
    bool logged = false;
    for (const auto& line : log.Lines()) {
      logged |= line.rfind("PatchMaker: Cannot open input file: ", 0) == 0;
    }
    EXPECT_TRUE(logged);
    fs::permissions(dir_.path() / "in/plain.txt", fs::perms::owner_all);
  }
#endif

  // An unusable signing key reaches the caller.
  EXPECT_ANY_THROW(maker.run(in(), out(), templ(), "", "", "", "not a key", "1"));
}

}  // namespace
}  // namespace Nelvor::Patch
