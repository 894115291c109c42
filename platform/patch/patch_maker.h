// patch/patch_maker.h: turns a folder of files (a package as it is to be installed) into a
// patch tree as the update server serves it: a gzip copy of every file at its relative path
// with ".gz" added, and one signed manifest.xml that lists every file with its MD5 checksum,
// relative path and executable flag under the version the caller names.
//
// Lines go to the logger "BootPatcher". Failures are logged and give false; files written before
// a failure stay and the manifest is not written. Exceptions of the file, compression and signing
// services (an unusable signing key) reach the caller.
#pragma once

#include <string>

namespace Nelvor::Plugin {
class Manifest;
}  // namespace Nelvor::Plugin

namespace Nelvor::Patch {

class PatchMaker {
 public:
  PatchMaker() = default;
  ~PatchMaker() = default;

  // The input folder is given without a trailing separator. The four signing texts go to the
  // manifest's signed write unchanged.
  bool run(const std::string& inputFolder, const std::string& outputFolder,
           const std::string& templateManifest, const std::string& version,
           const std::string& privateKeyV1, const std::string& signatureIndexV1,
           const std::string& privateKeyV2, const std::string& signatureIndexV2);

 private:
  bool processDir(const std::string& folder, const std::string& root, const std::string& out,
                  Plugin::Manifest& manifest);
  bool processFile(const std::string& path, const std::string& name, const std::string& root,
                   const std::string& out, Plugin::Manifest& manifest);
};

}  // namespace Nelvor::Patch
