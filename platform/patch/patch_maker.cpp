#include "platform/patch/patch_maker.h"

#include <Poco/DeflatingStream.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <fstream>

#include "pkg/compat/compat.h"
#include "platform/plugin/manifest.h"
#include "platform/util/checksums.h"
#include "platform/util/path.h"

namespace Nelvor::Patch {

namespace {

Poco::Logger& logger() { return Poco::Logger::get("BootPatcher"); }

// What follows the root and one separator in the path; empty for the root itself.
std::string relativeTo(const std::string& path, const std::string& root) {
  return path.size() > root.size() ? path.substr(root.size() + 1) : std::string();
}

bool ensureFolder(const std::string& folder) {
  const std::string native = Util::nativePath(folder);
  try {
    Poco::File file(native);
    if (!file.exists()) file.createDirectories();
  } catch (const Poco::Exception&) {
  }
  if (!Poco::File(native).exists()) {
    logger().error("Failed creating output directory!");
    return false;
  }
  return true;
}

}  // namespace

bool PatchMaker::run(const std::string& inputFolder, const std::string& outputFolder,
                     const std::string& templateManifest, const std::string& version,
                     const std::string& privateKeyV1, const std::string& signatureIndexV1,
                     const std::string& privateKeyV2, const std::string& signatureIndexV2) {
  Plugin::Manifest manifest;
  if (!manifest.loadData(templateManifest, false)) {
    logger().error("Failed parsing manifest file!, creating manifest with default values");
    manifest = Plugin::Manifest();
  }
  manifest.clearFileData();
  std::string chosen = version;
  if (chosen.empty()) chosen = manifest.getMetaData().Version;
  if (chosen.empty()) chosen = "0.0.0.0";
  logger().information("Setting Manifest Version to " + chosen);
  manifest.setManifestVersion(chosen);

  if (!ensureFolder(outputFolder)) return false;
  if (!processDir(inputFolder, inputFolder, outputFolder, manifest)) return false;
  return manifest.writeData(outputFolder + "\\" + "manifest.xml", privateKeyV1, signatureIndexV1,
                            privateKeyV2, signatureIndexV2);
}

bool PatchMaker::processDir(const std::string& folder, const std::string& root,
                            const std::string& out, Plugin::Manifest& manifest) {
  if (!ensureFolder(out + "\\" + relativeTo(folder, root))) return false;
  Poco::DirectoryIterator end;
  for (Poco::DirectoryIterator it(Util::nativePath(folder)); it != end; ++it) {
    const std::string path = folder + "\\" + it.name();
    const bool ok = it->isDirectory() ? processDir(path, root, out, manifest)
                                      : processFile(path, it.name(), root, out, manifest);
    if (!ok) return false;
  }
  return true;
}

bool PatchMaker::processFile(const std::string& path, const std::string& name,
                             const std::string& root, const std::string& out,
                             Plugin::Manifest& manifest) {
  logger().trace("PatchMaker: Processing " + path);
  const std::string relative = relativeTo(path, root);
  std::ifstream in(hx::compat::Utf8Path(Util::nativePath(path)), std::ios::binary);
  if (!in) {
    logger().error("PatchMaker: Cannot open input file: " + path);
    return false;
  }
  const std::string output = out + "\\" + relative + ".gz";
  std::ofstream file(hx::compat::Utf8Path(Util::nativePath(output)),
                     std::ios::binary | std::ios::trunc);
  if (!file) {
    logger().error("PatchMaker: Cannot open output file: " + output);
    return false;
  }
  {
    Poco::DeflatingOutputStream gzip(file, Poco::DeflatingStreamBuf::STREAM_GZIP);
    char buffer[8192];
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
      gzip.write(buffer, in.gcount());
      if (!gzip || !file) {
        logger().error("PatchMaker: Error writing output file: " + output);
        return false;
      }
    }
    gzip.close();
  }
  file.close();
  in.close();
  if (!file) {
    logger().error("PatchMaker: Error writing output file: " + output);
    return false;
  }

  std::string checkSum;
  Util::getMD5FileChecksum(path, checkSum);
  const bool executable = Poco::File(Util::nativePath(path)).canExecute();
  manifest.addFileData(name, checkSum, Util::convertPathToNonNative(relative), executable);
  return true;
}

}  // namespace Nelvor::Patch
