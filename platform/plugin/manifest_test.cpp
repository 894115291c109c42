#include "platform/plugin/manifest.h"

#include <Poco/Environment.h>
#include <Poco/String.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/misc/temp_dir_test_util.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/plugin/testing/signing_keys.h"
#include "platform/testing/http_proxy.h"
#include "platform/util/checksums.h"

namespace Nelvor::Plugin {
namespace {

using hx::testing::LogCapture;
using hx::testing::ScopedManifestKey;
using hx::testing::SigningKeys;

std::string document(const std::string& meta, const std::string& rest = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><NelvorManifest><Meta>" + meta + "</Meta>" +
         rest + "</NelvorManifest>";
}
const char* kMeta = "<Name>media</Name><Version>1.0</Version><OS>Linux</OS>";

std::string action(const std::string& when, const std::string& state, const std::string& op,
                   const std::string& argument) {
  return "<Action When=\"" + when + "\" State=\"" + state + "\" Operation=\"" + op + "\">" +
         argument + "</Action>";
}

Manifest sample() {
  auto meta = hx::testing::localMeta("media");
  meta.DisplayName = "Media & more";
  meta.BaseURL = "http://updates.example/media/";
  meta.Critical = true;
  meta.Description = "Plays <things>";
  meta.AppURL = "/media";
  meta.Authentication = "token";
  Manifest manifest(meta);
  manifest.addFileData("b.txt", "0123456789abcdef0123456789abcdef", "b.txt", false);
  manifest.addFileData("c.dll", "fedcba9876543210fedcba9876543210", "a/c.dll", true);
  manifest.getSharedLibraryList() = {"libone", "libtwo"};
  manifest.getActionList().push_back(
      std::make_shared<ManifestActionData>(ManifestActionData{"pre", "load", "log", "hello"}));
  manifest.getActionList().push_back(std::make_shared<ManifestActionData>(
      ManifestActionData{"post", "unload", "unzip", "data.zip"}));
  return manifest;
}

TEST(ManifestTest, SignedWriteReadsBackWithEveryListAndVerifies) {
  Nelvor::testing::ScratchDir dir("manifest_roundtrip");
  ScopedManifestKey key;
  Manifest written = sample();
  ASSERT_TRUE(hx::testing::writeSigned(written, "manifest.xml"));

  Manifest read;
  ASSERT_TRUE(read.loadData("manifest.xml", true));
  EXPECT_EQ(read.getMetaData().DisplayName, "Media & more");
  EXPECT_EQ(read.getMetaData().Description, "Plays <things>");
  EXPECT_TRUE(read.getMetaData().Critical);
  EXPECT_EQ(read.getMetaData().Runtime, "native");
  EXPECT_EQ(read.getMetaData().AppURL, "/media");
  EXPECT_EQ(read.getMetaData().Authentication, "token");
  ASSERT_EQ(read.getFileList().size(), 2u);
  const auto& c = read.getFileList().at("a/c.dll");
  EXPECT_EQ(c->getFileName(), "c.dll");
  EXPECT_TRUE(c->isExecutable());
  EXPECT_EQ(read.getSharedLibraryList(), (std::vector<std::string>{"libone", "libtwo"}));
  ASSERT_EQ(read.getActionList().size(), 2u);
  EXPECT_EQ(read.getActionList()[1]->Operation, "unzip");
  EXPECT_EQ(read.getActionList()[1]->Argument, "data.zip");
  EXPECT_EQ(read.generateContentForSignature(), written.generateContentForSignature());

  // The written form: declaration, tab indentation, attribute order, "true" for Critical, and
  // no first-version signature elements when they hold no value.
  const std::string text = dir.read("manifest.xml");
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<NelvorManifest>\n\t<Meta>\n"
                       "\t\t<Name>media</Name>\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\t\t<File Checksum=\"fedcba9876543210fedcba9876543210\" Path=\"a/c.dll\" "
                      "Executable=\"1\">c.dll</File>\n"),
            std::string::npos);
  EXPECT_NE(text.find("<Critical>true</Critical>"), std::string::npos);
  EXPECT_NE(text.find("<Description>Plays &lt;things&gt;</Description>"), std::string::npos);
  EXPECT_NE(text.find("<SignatureDataV2>"), std::string::npos);
  EXPECT_NE(text.find("<ActionSignatureDataV2>"), std::string::npos);
  EXPECT_EQ(text.find("<SignatureData>"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);

  // An unsigned write of empty lists still writes them, as empty elements.
  Manifest empty(hx::testing::localMeta("x"));
  ASSERT_TRUE(empty.writeData("empty.xml"));
  const std::string emptyText = dir.read("empty.xml");
  EXPECT_NE(emptyText.find("<Files />"), std::string::npos);
  EXPECT_NE(emptyText.find("<Actions />"), std::string::npos);
  Manifest back;
  EXPECT_TRUE(back.loadData("empty.xml", true));
}

// A character reference in a value is data: it is written escaped and reads back as it was, so
// the signed content that is verified is the one that was signed.
TEST(ManifestTest, CharacterReferencesInValuesAreWrittenAsData) {
  Nelvor::testing::ScratchDir dir("manifest_references");
  ScopedManifestKey key;
  auto meta = hx::testing::localMeta("media");
  meta.Description = "&#x41; &amp; &#x3c;b&#x3e;";
  Manifest written(meta);
  written.addFileData("&#x41;.txt", "0123456789abcdef0123456789abcdef", "d&#x41;/&#x41;.txt", true);
  written.getActionList().push_back(std::make_shared<ManifestActionData>(
      ManifestActionData{"pre&#x41;", "load", "log", "say &#x41;&#x42;"}));
  ASSERT_TRUE(hx::testing::writeSigned(written, "manifest.xml"));

  const std::string text = dir.read("manifest.xml");
  EXPECT_NE(text.find("Path=\"d&amp;#x41;/&amp;#x41;.txt\""), std::string::npos) << text;
  EXPECT_EQ(text.find("&#x41;"), std::string::npos) << text;

  Manifest read;
  ASSERT_TRUE(read.loadData("manifest.xml", true));
  EXPECT_EQ(read.getMetaData().Description, "&#x41; &amp; &#x3c;b&#x3e;");
  ASSERT_EQ(read.getFileList().count("d&#x41;/&#x41;.txt"), 1u);
  EXPECT_EQ(read.getFileList().at("d&#x41;/&#x41;.txt")->getFileName(), "&#x41;.txt");
  ASSERT_EQ(read.getActionList().size(), 1u);
  EXPECT_EQ(read.getActionList()[0]->When, "pre&#x41;");
  EXPECT_EQ(read.getActionList()[0]->Argument, "say &#x41;&#x42;");
  EXPECT_EQ(read.generateContentForSignature(), written.generateContentForSignature());
  EXPECT_EQ(read.generateActionContentForSignature(), written.generateActionContentForSignature());
}

TEST(ManifestTest, SignedContentFollowsPathOrderAndStoredFlags) {
  Manifest manifest;
  // The signature check fails (no key); the lists read before it stay.
  EXPECT_FALSE(manifest.loadDataInMemory(
      document(kMeta,
               "<Files><File Checksum=\"11\" Path=\"b.txt\" Executable=\"true\">b</File>"
               "<File Checksum=\"22\" Path=\"a/c.dll\" Executable=\"1\">c</File>"
               "<File Checksum=\"33\" Path=\"b.txt\" Executable=\"1\">dup</File></Files>"),
      false));
  EXPECT_EQ(manifest.generateContentForSignature(), "a/c.dll221b.txt110");
  EXPECT_EQ(manifest.getFileList().at("b.txt")->getFileName(), "b");  // the first one wins
  EXPECT_FALSE(manifest.getFileList().at("b.txt")->isExecutable());

  Manifest actions;
  ASSERT_TRUE(actions.loadDataInMemory(
      document(kMeta, "<Actions>" + action("pre", "load", "log", "x") +
                          action("post", "unload", "launch", "./y") + "</Actions>"),
      false));
  EXPECT_EQ(actions.generateActionContentForSignature(), "preloadlogxpostunloadlaunch./y");
}

TEST(ManifestTest, SignatureRules) {
  Nelvor::testing::ScratchDir dir("manifest_signatures");
  ScopedManifestKey key;
  LogCapture log("Manifest");

  // No files and no actions: nothing to check, even with the placeholder key.
  ScopedManifestKey::set("");
  Manifest bare;
  EXPECT_TRUE(bare.loadDataInMemory(document(kMeta), true));
  ScopedManifestKey::set(SigningKeys::get().publicKey);

  Manifest signedOne = sample();
  ASSERT_TRUE(hx::testing::writeSigned(signedOne, "signed.xml"));
  const std::string text = dir.read("signed.xml");

  // Files with an empty second-version value fall back to the first version, which accepts
  // nothing.
  std::string emptied = text;
  const auto start = emptied.find("<SignatureDataV2>");
  const auto valueStart = emptied.find("<SignatureValue>", start) + 16;
  emptied.erase(valueStart, emptied.find("</SignatureValue>", valueStart) - valueStart);
  Manifest m1;
  EXPECT_FALSE(m1.loadDataInMemory(emptied, false));
  EXPECT_TRUE(log.Contains("Signature Mismatch on Nelvor Plugin Manfest"));

  // A changed checksum breaks the file signature.
  std::string tampered = text;
  tampered.replace(tampered.find("0123456789abcdef0123456789abcdef"), 1, "f");
  Manifest m2;
  EXPECT_FALSE(m2.loadDataInMemory(tampered, false));

  // A changed action breaks the action signature only when actions are verified.
  std::string actionChanged = text;
  actionChanged.replace(actionChanged.find(">hello<"), 7, ">other<");
  Manifest m3;
  EXPECT_TRUE(m3.loadDataInMemory(actionChanged, false));
  Manifest m4;
  EXPECT_FALSE(m4.loadDataInMemory(actionChanged, true));
  EXPECT_TRUE(log.Contains("Action Data Signature Mismatch on Nelvor Plugin Manfest"));

  // Another pair's key refuses it; the placeholder key cannot be read, which is caught.
  std::string otherPublic, otherPrivate;
  Util::SignatureVerifier::generateKeyPairV2(otherPublic, otherPrivate);
  ScopedManifestKey::set(otherPublic);
  Manifest m5;
  EXPECT_FALSE(m5.loadData("signed.xml", false));
  ScopedManifestKey::set("");
  Manifest m6;
  EXPECT_FALSE(m6.loadData("signed.xml", false));
  EXPECT_TRUE(log.Contains("Unknown Exception in Manifest::loadData "));
  Manifest m7;
  EXPECT_FALSE(m7.loadDataInMemory(text, false));
  EXPECT_TRUE(log.Contains("Unknown Exception in Manifest::loadDataInMemory "));
}

TEST(ManifestTest, MetaDefaultsAndNormalisation) {
  struct Case {
    std::string meta;
    bool ok;
    std::string displayName, baseUrl, runtime;
    bool critical;
  };
  const std::string base = "<Version>1</Version><OS>Linux</OS>";
  const std::vector<Case> cases = {
      {"<Name>media</Name>" + base, true, "Media", "", "native", false},
      {"<Name>9lives</Name><DisplayName></DisplayName>" + base, true, "9lives", "", "native",
       false},
      {"<Name>m</Name><DisplayName>Shown</DisplayName><Runtime>php</Runtime>" + base, true, "Shown",
       "", "php", false},
      {"<Name>m</Name><BaseURL>http://h/p</BaseURL><Critical>1</Critical>" + base, true, "M",
       "http://h/p/", "native", true},
      {"<Name>m</Name><BaseURL>http://h/p/</BaseURL><Critical>true</Critical>" + base, true, "M",
       "http://h/p/", "native", true},
      {"<Name>m</Name><Critical>yes</Critical>" + base, true, "M", "", "native", false},
      {"<Name>m</Name><Critical>0</Critical>" + base, true, "M", "", "native", false},
      {"<Version>1</Version><OS>Linux</OS>", false, "", "", "", false},
      {"<Name>m</Name><OS>Linux</OS>", false, "M", "", "native", false},
      {"<Name>m</Name><Version>1</Version>", false, "M", "", "native", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta);
    Manifest manifest;
    ASSERT_EQ(manifest.loadDataInMemory(document(c.meta), true), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(manifest.getMetaData().DisplayName, c.displayName);
    EXPECT_EQ(manifest.getMetaData().BaseURL, c.baseUrl);
    EXPECT_EQ(manifest.getMetaData().Runtime, c.runtime);
    EXPECT_EQ(manifest.getMetaData().Critical, c.critical);
    EXPECT_EQ(manifest.isValidForUpdate(), !c.baseUrl.empty());
  }
  Manifest noRoot;
  EXPECT_FALSE(noRoot.loadDataInMemory("<Other/>", false));
  Manifest broken;
  EXPECT_FALSE(broken.loadDataInMemory("<NelvorManifest><Meta>", false));
  Manifest missing;
  EXPECT_FALSE(missing.loadData("", false));
  EXPECT_FALSE(missing.loadData("no\\such\\manifest.xml", false));
}

TEST(ManifestTest, ParsingAgainAppendsSharedLibrariesAndCopiesShareEntries) {
  const std::string text =
      document(kMeta,
               "<SharedLibraries><SharedLibrary>one</SharedLibrary><Lib>two</Lib>"
               "</SharedLibraries><Actions>" +
                   action("pre", "load", "log", "x") + "</Actions>");
  Manifest manifest;
  ASSERT_TRUE(manifest.loadDataInMemory(text, false));
  ASSERT_TRUE(manifest.loadDataInMemory(text, false));
  EXPECT_EQ(manifest.getSharedLibraryList(),
            (std::vector<std::string>{"one", "two", "one", "two"}));
  EXPECT_EQ(manifest.getActionList().size(), 1u);

  Manifest copy = manifest;
  EXPECT_EQ(copy.getActionList()[0].get(), manifest.getActionList()[0].get());
  Manifest assigned;
  assigned = manifest;
  assigned.setManifestVersion("2.0");
  EXPECT_EQ(assigned.getMetaData().Version, "2.0");
  EXPECT_EQ(manifest.getMetaData().Version, "1.0");
  assigned.addFileData("f", "00", "p", false);
  assigned.addFileData("g", "11", "p", true);
  EXPECT_EQ(assigned.getFileList().at("p")->getFileName(), "f");
  assigned.clearFileData();
  EXPECT_TRUE(assigned.getFileList().empty());
}

TEST(ManifestTest, RequirementsMatchThisMachine) {
  Nelvor::testing::ScratchDir dir("manifest_requirements");
  LogCapture log("Manifest");
  ASSERT_EQ(Poco::Environment::osName(), "Linux");
  struct Case {
    std::string os, osVersion, arch, runtime, compatible;
    bool checkVersion, ok;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"Linux", "", "x86_64", "native", "", true, true, ""},
      {"^Lin", "\\d+\\.\\d+", "86", "native", "^0\\.1\\.", true, true, ""},
      {"", "", "", "native", "", false, false, ""},
      {"Windows", "", "", "native", "", false, false, "Manifest Meta Data OS Mismatch : Windows"},
      {"linux", "", "", "native", "", false, false, "Manifest Meta Data OS Mismatch : linux"},
      {"Linux", "^99\\.", "", "native", "", false, false,
       "Manifest Meta Data OS Version Mismatch : ^99\\."},
      {"Linux", "", "arm", "native", "", false, false, "Manifest Meta Data Arch Mismatch : arm"},
      {"Linux", "", "", "php", "", false, false, "Manifest PHP Runtime missing : php"},
      {"Linux", "", "", "PHP", "", false, true, ""},
      {"Linux", "", "", "native", "^2\\.", false, true, ""},
      {"Linux", "", "", "native", "^2\\.", true, false,
       "Manifest Meta Data Version Mismatch : ^2\\. current Nelvor is 0.1.0.0"},
      {"Linux(", "", "", "native", "", false, false, "Manifest Meta Data OS Mismatch : Linux("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os + " " + c.osVersion + " " + c.arch + " " + c.runtime + " " + c.compatible);
    Manifest::ManifestData meta;
    meta.OS = c.os;
    meta.OSVersion = c.osVersion;
    meta.Arch = c.arch;
    meta.Runtime = c.runtime;
    meta.CompatibleVersion = c.compatible;
    EXPECT_EQ(Manifest(meta).checkManifestRequirements(c.checkVersion), c.ok);
    if (!c.line.empty()) {
      EXPECT_TRUE(log.Contains(c.line));
    }
  }
  // The PHP runtime is found through the path helper, below the working folder.
  dir.write("php/php.exe", "");
  Manifest::ManifestData php;
  php.OS = "Linux";
  php.Runtime = "php";
  EXPECT_TRUE(Manifest(php).checkManifestRequirements(false));
}

TEST(ManifestTest, LocalFileChecks) {
  Nelvor::testing::ScratchDir dir("manifest_local");
  dir.write("pkg/sub/file.bin", "contents");
  std::string sum;
  ASSERT_TRUE(Util::getMD5FileChecksum((dir.path() / "pkg/sub/file.bin").string(), sum));
  const std::string base = (dir.path() / "pkg").string() + "\\";
  LogCapture log("Manifest");

  ManifestFileData good("file.bin", sum, "sub/file.bin", false);
  EXPECT_TRUE(good.isLocalFileOk(base));
  EXPECT_TRUE(log.Contains("Patcher: Local OK. Skipping : " + base + "sub/file.bin"));
  EXPECT_FALSE(good.isLocalReplacementFileOk(base));
  ManifestFileData upper("file.bin", Poco::toUpper(sum), "sub/file.bin", false);
  EXPECT_FALSE(upper.isLocalFileOk(base));

  EXPECT_TRUE(good.removeReplacement(base));  // nothing to remove
  dir.write("pkg/sub/file.bin.rep", "contents");
  EXPECT_TRUE(good.isLocalReplacementFileOk(base));
  EXPECT_TRUE(log.Contains("Patcher: Rep OK : " + base + "sub/file.bin.rep"));
  EXPECT_TRUE(good.removeReplacement(base));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pkg/sub/file.bin.rep"));
}

class ManifestServer {
 public:
  ManifestServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ManifestServer() {
    server_.stop();
    thread_.join();
  }
  void serve(const std::string& path, int status, const std::string& body) {
    server_.Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "text/xml");
    });
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(ManifestTest, LoadUrlFetchesOverHttpAndVerifiesActions) {
  Nelvor::testing::ScratchDir dir("manifest_url");
  ScopedManifestKey key;
  LogCapture log("Manifest");
  Manifest signedOne = sample();
  ASSERT_TRUE(hx::testing::writeSigned(signedOne, "signed.xml"));
  const std::string good = dir.read("signed.xml");
  std::string actionChanged = good;
  actionChanged.replace(actionChanged.find(">hello<"), 7, ">other<");

  ManifestServer server;
  server.serve("/good.xml", 200, good);
  server.serve("/actions.xml", 200, actionChanged);
  server.serve("/missing.xml", 404, "");
  server.serve("/space.xml", 200, " " + good);
  server.serve("/bom.xml", 200, "\xEF\xBB\xBF" + good);
  server.serve("/nodecl.xml", 200, document(kMeta));
  std::string deep = "<?xml version=\"1.0\"?><PluginManifest>";
  for (int i = 0; i < 100000; ++i) deep += "<Meta>";
  server.serve("/deep.xml", 200, deep);
  const std::string junk = " " + std::string(100000, 'j');
  server.serve("/junk.xml", 200, junk);

  Manifest inMemory;
  EXPECT_TRUE(inMemory.loadURL(server.url("/good.xml"), "", false));
  EXPECT_EQ(inMemory.getFileList().size(), 2u);
  Manifest saved;
  EXPECT_TRUE(saved.loadURL(server.url("/good.xml"), (dir.path() / "copy.xml").string(), true));
  EXPECT_EQ(dir.read("copy.xml"), good);
  EXPECT_TRUE(log.Contains("LoadURL: Downloaded Manifest Success"));
  Manifest nodecl;
  EXPECT_TRUE(nodecl.loadURL(server.url("/nodecl.xml"), "", false));

  Manifest refused;
  EXPECT_FALSE(refused.loadURL(server.url("/actions.xml"), "", false));
  EXPECT_TRUE(log.Contains("Action Data Signature Mismatch on Nelvor Plugin Manfest"));
  EXPECT_FALSE(refused.loadURL(server.url("/missing.xml"), "", false));
  EXPECT_TRUE(log.Contains("LoadURL: Downloaded Manifest, Bad HTTP Get Status"));
  EXPECT_FALSE(refused.loadURL(server.url("/space.xml"), "", false));
  EXPECT_TRUE(log.Contains("LoadURL: Invalid Manifest Start :  " + good));
  EXPECT_FALSE(refused.loadURL(server.url("/bom.xml"), "", false));
  // Nested far deeper than any manifest: not a manifest, before its signature is looked at.
  EXPECT_FALSE(refused.loadURL(server.url("/deep.xml"), "", false));
  // A refused body is logged only in part.
  EXPECT_FALSE(refused.loadURL(server.url("/junk.xml"), "", false));
  bool clipped = false;
  for (const auto& line : log.Lines()) {
    if (line.rfind("LoadURL: Invalid Manifest Start :  jjj", 0) != 0) continue;
    EXPECT_LT(line.size(), 5000u);
    clipped = line.find("more bytes)") != std::string::npos;
  }
  EXPECT_TRUE(clipped);
  EXPECT_FALSE(refused.loadURL("", "", false));
  EXPECT_TRUE(log.Contains("LoadURL: Invalid URL specified."));
  EXPECT_FALSE(
      refused.loadURL(server.url("/good.xml"), (dir.path() / "no/such/x.xml").string(), true));
  EXPECT_TRUE(log.Contains("LoadURL: Unable to open local Manifest file for writing..."));
}

TEST(ManifestTest, LoadUrlGoesThroughTheProfilesProxy) {
  bool loaded = false;
  std::vector<std::string> seen;
  {
    hx::testing::RecordingProxy proxy(document(kMeta), "text/xml");
    Manifest manifest;
    loaded = manifest.loadURL("http://updates.invalid/media/manifest.xml", "", false);
    seen = proxy.targets();
  }
  EXPECT_TRUE(loaded);
  EXPECT_EQ(seen, std::vector<std::string>{"http://updates.invalid:80/media/manifest.xml"});
}

TEST(ManifestTest, LoadUrlReportsAFailedConnection) {
  LogCapture log("Manifest");
  Manifest manifest;
  EXPECT_FALSE(manifest.loadURL("http://127.0.0.1:1/m.xml", "", false));
  bool logged = false;
  for (const auto& line : log.Lines()) logged |= line.rfind("Failed to loadURL ", 0) == 0;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace Nelvor::Plugin
