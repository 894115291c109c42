// plugin/manifest.h: the package manifest "manifest.xml" of a plug-in folder, the core folder
// and a patch package: its meta data, its listed files with their MD5 checksums, the extra
// shared libraries, the actions run around installing, loading and unloading, and the RSA
// signatures over the file list and the action list.
//
// A Manifest is a plain value with no lock: each caller uses its own object on one thread.
// Failures are a false result and a line on the logger "Manifest"; the readers never throw.
//
// The signatures are checked with the public key held by the setting "ManifestPublicKey"; until
// the installation sets it, the key is a placeholder that verifies nothing, so a manifest that
// lists files (or, when asked, actions) is refused.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

class TiXmlDocument;
class TiXmlElement;

namespace Nelvor::Plugin {

// One listed file: its name, the 32 lower-case hexadecimal digits of its MD5 digest, its path
// relative to the package folder (with "/" separators) and whether it is executable.
class ManifestFileData {
 public:
  ManifestFileData(const std::string& fileName, const std::string& checkSum,
                   const std::string& filePath, bool executable);
  ManifestFileData(const ManifestFileData& other);
  ManifestFileData& operator=(const ManifestFileData& other);
  ~ManifestFileData();

  const std::string& getFileName() const { return fileName_; }
  const std::string& getCheckSum() const { return checkSum_; }
  const std::string& getFilePath() const { return filePath_; }
  bool isExecutable() const { return executable_ != 0; }

  // The local copy at base + path (the base ends with a separator) has the listed checksum;
  // logged at trace level when it does.
  bool isLocalFileOk(const std::string& base) const;
  // The same for the waiting replacement base + path + ".rep".
  bool isLocalReplacementFileOk(const std::string& base) const;
  // Deletes base + path + ".rep" when it exists; false only when the deletion fails.
  bool removeReplacement(const std::string& base) const;

 private:
  // The MD5 digest of the file at `path` into `checkSum`; true when it equals the listed one.
  bool checkCheckSum(const std::string& path, std::string& checkSum) const;
  // checkCheckSum, with the line + path logged at trace level when it holds.
  bool checkLogged(const std::string& path, const std::string& line) const;

  std::string fileName_;
  std::string checkSum_;
  std::string filePath_;
  unsigned char executable_ = 0;
};

// One action: the phase ("pre", "post"), the event ("load", "unload", ...), the operation
// ("log", "unzip", "launch") and its argument.
struct ManifestActionData {
  std::string When;
  std::string State;
  std::string Operation;
  std::string Argument;
};

class Manifest {
 public:
  struct ManifestData {
    std::string Name;
    std::string DisplayName;
    std::string BaseURL;
    std::string HomePageURL;
    std::string Version;
    std::string CompatibleVersion;
    std::string OS;
    std::string OSVersion;
    std::string Arch;
    std::string Vendor;
    std::string Description;
    bool Critical = false;
    std::string AppURL;
    std::string Authentication;
    std::string Runtime;

    ManifestData() = default;
    ManifestData(const ManifestData& other) = default;
    ManifestData& operator=(const ManifestData& other) = default;
  };

  struct SignatureData {
    std::string SignatureIndex;
    std::string SignatureValue;
  };

  using FileList = std::map<std::string, std::shared_ptr<ManifestFileData>>;
  using ActionList = std::vector<std::shared_ptr<ManifestActionData>>;

  // The name of the setting that holds the verification key (PEM text of an RSA public key in
  // the PKCS#1 form), and the placeholder used until it is set.
  static constexpr const char* kPublicKeySetting = "ManifestPublicKey";
  static constexpr const char* kPlaceholderPublicKey =
      "-----BEGIN RSA PUBLIC KEY-----\r\n"
      "(placeholder: the setting ManifestPublicKey holds the packages' verification key)\r\n"
      "-----END RSA PUBLIC KEY-----\r\n";
  // The setting's key, else the placeholder.
  static std::string verificationKey();
  // The platform's version text that `CompatibleVersion` must match.
  static constexpr const char* kPlatformVersion = "0.1.0.0";

  Manifest() = default;
  explicit Manifest(const ManifestData& meta);
  // Copies share the file and action entries.
  Manifest(const Manifest& other) = default;
  Manifest& operator=(const Manifest& other) = default;

  ManifestData& getMetaData() { return meta_; }
  const ManifestData& getMetaData() const { return meta_; }
  FileList& getFileList() { return files_; }
  const FileList& getFileList() const { return files_; }
  std::vector<std::string>& getSharedLibraryList() { return sharedLibraries_; }
  const std::vector<std::string>& getSharedLibraryList() const { return sharedLibraries_; }
  ActionList& getActionList() { return actions_; }
  const ActionList& getActionList() const { return actions_; }
  // The first-version file signature.
  const SignatureData& getSignatureData() const { return fileSignature_; }
  void setManifestVersion(const std::string& version) { meta_.Version = version; }
  void clearFileData() { files_.clear(); }

  bool isValid() const { return true; }
  bool isValidForUpdate() const { return !meta_.BaseURL.empty(); }

  // Lists a file under its path; a path already listed keeps its entry.
  void addFileData(const std::string& name, const std::string& checkSum, const std::string& path,
                   bool executable);

  // Reads and verifies the manifest file at `path` (Windows or native form).
  bool loadData(const std::string& path, bool verifyActions);
  // The same on a manifest held in a text.
  bool loadDataInMemory(const std::string& text, bool verifyActions);
  // Fetches a manifest over plain HTTP (10 s time-out, through the logged-in profile's proxy
  // when it has one enabled) and reads it with action verification; with `saveToFile` the body
  // is first written to `localPath` and read from there.
  bool loadURL(const std::string& url, const std::string& localPath, bool saveToFile);
  // Fills `meta` from an element with the Meta children.
  static void loadMetaData(const TiXmlElement* element, ManifestData& meta);

  // Signs the file and action lists with the second-version key (and, when given, the first)
  // and writes the manifest. A key the signer cannot read throws.
  bool writeData(const std::string& path, const std::string& privateKeyV1,
                 const std::string& signatureIndexV1, const std::string& privateKeyV2,
                 const std::string& signatureIndexV2);
  // Writes the manifest as it stands.
  bool writeData(const std::string& path) const;

  // Whether the package suits this machine: OS name, version and architecture patterns, the
  // PHP runtime, and (with `checkVersion`) the platform version.
  bool checkManifestRequirements(bool checkVersion) const;

  // Runs the actions of that phase and event against the base folder.
  bool processActions(const std::string& phase, const std::string& event,
                      const std::string& baseFolder) const;

  // The texts the signatures cover.
  std::string generateContentForSignature() const;
  std::string generateActionContentForSignature() const;

 private:
  bool parse(TiXmlDocument& doc, bool verifyActions);
  bool parseText(const std::string& text, bool verifyActions);
  static void loadSignatureData(const TiXmlElement* element, SignatureData& data);
  static void loadActionSignatureData(const TiXmlElement* element, SignatureData& data);

  FileList files_;
  ManifestData meta_;
  std::vector<std::string> sharedLibraries_;
  ActionList actions_;
  SignatureData fileSignature_;
  SignatureData actionSignature_;
  SignatureData fileSignatureV2_;
  SignatureData actionSignatureV2_;
};

}  // namespace Nelvor::Plugin
