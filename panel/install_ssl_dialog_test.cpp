// Certificate installation over temporary install roots, with keys and certificates that the real
// OpenSSL makes for the test.
#include "panel/install_ssl_dialog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "os/testing/temp_dir.h"
#include "panel/panel_system.h"
#include "panel/testing/fixture_root.h"
#include "panel/testing/scripted_screen.h"

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Keys of each form and a certificate, made once by OpenSSL.
class Material {
 public:
  Material() {
    Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out pkcs8.key");
    Run("openssl genrsa -traditional -out rsa.key 2048");
    Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes256 -pass pass:test "
        "-out encrypted.key");
    Run("openssl ecparam -name prime256v1 -genkey -noout -out ec.key");
    Run("openssl req -x509 -key pkcs8.key -subj /CN=files.example.org -days 2 -out server.crt");
    Run("openssl req -x509 -key rsa.key -subj /CN=Intermediate -days 2 -out chain.crt");
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string Text(const std::string& name) const { return ReadAll(Path(name)); }

 private:
  void Run(const std::string& command) const {
    const std::string line = "cd '" + dir_.path() + "' && " + command + " >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0) ADD_FAILURE() << "failed: " << command;
  }
  hx::os::testing::TempDir dir_;
};

const Material& Keys() {
  static const Material material;  // removed at exit
  return material;
}

class InstallSslTest : public ::testing::Test {
 public:
  InstallSslTest() : scope_({nullptr, nullptr, nullptr, nullptr, nullptr, &screen_}) {
    root_.Write("apache\\conf\\ssl.crt\\server.crt", "old certificate");
    root_.Write("apache\\conf\\ssl.key\\server.key", "old key");
    fs::permissions(InstalledKey(), fs::perms::all);
    WriteAll(Chosen("server.crt"), Keys().Text("server.crt"));
    WriteAll(Chosen("server.key"), Keys().Text("pkcs8.key"));
  }
  std::string Chosen(const std::string& name) const { return root_.Root() + "/chosen/" + name; }
  std::string InstalledCert() const { return root_.Native("apache\\conf\\ssl.crt\\server.crt"); }
  std::string InstalledKey() const { return root_.Native("apache\\conf\\ssl.key\\server.key"); }
  // The dated copies in `folder`, by name.
  std::vector<std::string> Backups(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_.Native(folder)))
      if (entry.path().filename().string().find('_') != std::string::npos)
        names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& box : screen_.Boxes()) texts.push_back(box.caption + " / " + box.text);
    return texts;
  }
  bool Install(const std::string& chain = "") {
    return InstallCertificates(root_.Root(), Chosen("server.crt"), Chosen("server.key"), chain);
  }

  testing::FixtureRoot root_;
  testing::ScriptedScreen screen_;
  ScopedPanelSystem scope_;
};

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

TEST_F(InstallSslTest, InstallKeepsDatedCopiesAndAppendsTheIntermediate) {
  WriteAll(Chosen("server.crt"), "issued for you\n" + Keys().Text("server.crt"));
  screen_.yes_no_answers = {true};
  ASSERT_TRUE(Install(Keys().Path("chain.crt")));
  EXPECT_THAT(Texts(),
              ElementsAre("Confirm Installation / Install the provided SSL certificate and key?",
                          "Installed OK! / Installed new SSL Certificate and Private Key "
                          "File, please restart Apache Web Server"));
  EXPECT_EQ(ReadAll(InstalledCert()),
            "issued for you\n" + Keys().Text("server.crt") + "\r\n\r\n" + Keys().Text("chain.crt"));
  EXPECT_EQ(ReadAll(InstalledKey()), Keys().Text("pkcs8.key"));
  const auto cert_copies = Backups("apache\\conf\\ssl.crt");
  const auto key_copies = Backups("apache\\conf\\ssl.key");
  ASSERT_EQ(cert_copies.size(), 1u);
  ASSERT_EQ(key_copies.size(), 1u);
  const std::string stamp = cert_copies[0].substr(cert_copies[0].rfind('_') + 1);
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d)"))) << stamp;
  EXPECT_EQ(key_copies[0], InstalledKey() + "_" + stamp);  // one stamp for both
  EXPECT_EQ(ReadAll(cert_copies[0]), "old certificate");
  EXPECT_EQ(ReadAll(key_copies[0]), "old key");
  // The key was open to all before; it and its copy are its owner's alone now.
  EXPECT_EQ(fs::status(InstalledKey()).permissions() & fs::perms::all, kOwnerOnly);
  EXPECT_EQ(fs::status(key_copies[0]).permissions() & fs::perms::all, kOwnerOnly);
}

TEST_F(InstallSslTest, CertificateHoldingTheIntermediateGetsNothingAppendedAndRsaKeysPass) {
  const std::string combined = Keys().Text("server.crt") + Keys().Text("chain.crt");
  WriteAll(Chosen("server.crt"), combined);
  WriteAll(Chosen("server.key"), Keys().Text("rsa.key"));
  screen_.yes_no_answers = {true};
  ASSERT_TRUE(Install(Keys().Path("chain.crt")));
  EXPECT_EQ(ReadAll(InstalledCert()), combined);
  EXPECT_EQ(ReadAll(InstalledKey()), Keys().Text("rsa.key"));
}

TEST_F(InstallSslTest, AnsweringNoChangesNothing) {
  EXPECT_FALSE(Install());
  EXPECT_EQ(Texts().size(), 1u);
  EXPECT_EQ(ReadAll(InstalledCert()), "old certificate");
  EXPECT_TRUE(Backups("apache\\conf\\ssl.crt").empty());
  EXPECT_TRUE(Backups("apache\\conf\\ssl.key").empty());
}

TEST(TryCopyFileTest, ReplacesTargetAndFailsQuietly) {
  hx::os::testing::TempDir dir;
  WriteAll(dir.path() + "/a", "new");
  WriteAll(dir.path() + "/b", "old");
  EXPECT_TRUE(TryCopyFile(dir.path() + "/a", dir.path() + "/b"));
  EXPECT_EQ(ReadAll(dir.path() + "/b"), "new");
  EXPECT_FALSE(TryCopyFile(dir.path() + "/absent", dir.path() + "/c"));
  EXPECT_FALSE(TryCopyFile(dir.path() + "/a", dir.path() + "/no folder/c"));
  EXPECT_FALSE(fs::exists(dir.path() + "/c"));
}

// A failure: what the test changes first, the box, and whether the installed files are new.
struct FailureCase {
  const char* name;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
  std::function<void(InstallSslTest&, std::string& cert, std::string& key, std::string& chain)>
      prepare;
  std::string message;
  bool asked;      // the question came before the failure
  bool installed;  // the chosen files were copied in before it
};

class InstallSslFailureTest : public InstallSslTest,
                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InstallSslFailureTest, ShowsItsBoxAndStops) {
  const FailureCase& c = GetParam();
  std::string cert = Chosen("server.crt");
  std::string key = Chosen("server.key");
  std::string chain;
  c.prepare(*this, cert, key, chain);
  screen_.yes_no_answers = {true};
  EXPECT_FALSE(InstallCertificates(root_.Root(), cert, key, chain));
  ASSERT_FALSE(screen_.Boxes().empty());
  EXPECT_EQ(Texts().back(), "Error! / " + c.message);
  EXPECT_EQ(screen_.Boxes().size(), c.asked ? 2u : 1u);
  if (fs::exists(InstalledCert()) && cert != InstalledCert()) {
    EXPECT_EQ(ReadAll(InstalledCert()) == "old certificate", !c.installed);
  }
}

const char kBadCert[] =
    "Invalid SSL Certificate file. File should be PEM ASCII format (base64 encoded)";
const char kBadKey[] = "Invalid SSL Private Key. File should be PEM ASCII format (base64 encoded)";

using S = std::string;
INSTANTIATE_TEST_SUITE_P(
    Failures, InstallSslFailureTest,
    ::testing::Values(
        FailureCase{"CertificateEmpty", [](auto&, S& c, S&, S&) { c.clear(); },
                    "Invalid SSL Certificate Path Specified", false, false},
        FailureCase{"CertificateMissing", [](auto&, S& c, S&, S&) { c += ".absent"; },
                    "Invalid SSL Certificate Path Specified", false, false},
        FailureCase{"CertificateIsAFolder", [](auto& t, S& c, S&, S&) { c = t.root_.Root(); },
                    "Invalid SSL Certificate Path Specified", false, false},
        FailureCase{"KeyEmpty", [](auto&, S&, S& k, S&) { k.clear(); },
                    "Invalid SSL Private Key Path Specified", false, false},
        FailureCase{"KeyMissing", [](auto&, S&, S& k, S&) { k += ".absent"; },
                    "Invalid SSL Private Key Path Specified", false, false},
        FailureCase{"CertificateNotPemBeforeKey",
                    [](auto&, S& c, S& k, S&) {
                      WriteAll(c, "not a certificate");
                      WriteAll(k, "not a key");
                    },
                    kBadCert, false, false},
        FailureCase{"EncryptedKey",
                    [](auto&, S&, S& k, S&) { WriteAll(k, Keys().Text("encrypted.key")); }, kBadKey,
                    false, false},
        FailureCase{"EcKey", [](auto&, S&, S& k, S&) { WriteAll(k, Keys().Text("ec.key")); },
                    kBadKey, false, false},
        FailureCase{"NoInstalledCertificate",
                    [](auto& t, S&, S&, S&) { fs::remove(t.InstalledCert()); },
                    "Failed to backup SSL Cert", true, false},
        FailureCase{"NoInstalledKey", [](auto& t, S&, S&, S&) { fs::remove(t.InstalledKey()); },
                    "Failed to backup SSL Private Key", true, false},
        FailureCase{"CertificateOntoItself",
                    [](auto& t, S& c, S&, S&) {
                      WriteAll(t.InstalledCert(), Keys().Text("server.crt"));
                      c = t.InstalledCert();
                    },
                    "Failed to copy SSL Cert", true, false},
        FailureCase{"KeyOntoItself",
                    [](auto& t, S&, S& k, S&) {
                      WriteAll(t.InstalledKey(), Keys().Text("pkcs8.key"));
                      k = t.InstalledKey();
                    },
                    "Failed to copy SSL Private Key", true, true},
        FailureCase{"IntermediateMissing",
                    [](auto& t, S&, S&, S& chain) { chain = t.Chosen("absent.crt"); },
                    "Failed to read Intermediate certificate..", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Nelvor::Sync
