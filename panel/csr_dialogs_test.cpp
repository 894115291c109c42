// Certificate request generation with the real OpenSSL, run through the install root's
// apache\bin\openssl.exe, on an install root whose path holds a blank.
#include "panel/csr_dialogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "panel/install_root.h"
#include "panel/panel_system.h"
#include "panel/testing/fixture_root.h"
#include "panel/testing/scripted_screen.h"

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The request's subject as OpenSSL reads it back.
std::string SubjectOf(const std::string& csr) {
  const std::string command = "openssl req -noout -subject -in '" + csr + "'";
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char block[512];
    while (std::fgets(block, sizeof block, pipe)) text += block;
    ::pclose(pipe);
  }
  return text;
}

class CsrTest : public ::testing::Test {
 protected:
  CsrTest() : scope_({nullptr, nullptr, nullptr, nullptr, nullptr, &screen_}) {
    SetInstallRoot(root_.Root());
    root_.PlaceScript("apache\\bin\\openssl.exe", "exec openssl \"$@\"\n");
    root_.Write("apache\\conf\\openssl.cnf", "[req]\ndistinguished_name=dn\n[dn]\n");
    fs::create_directories(root_.Native("htdocs\\config"));
    const char* conf = std::getenv("OPENSSL_CONF");
    if (conf) saved_conf_ = conf;
  }
  ~CsrTest() override {
    if (saved_conf_)
      ::setenv("OPENSSL_CONF", saved_conf_->c_str(), 1);
    else
      ::unsetenv("OPENSSL_CONF");
    SetInstallRoot("");
  }
  std::string Csr() const { return root_.Native("htdocs\\config\\server.csr"); }
  std::string Key() const { return root_.Native("htdocs\\config\\server.key"); }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& box : screen_.Boxes()) texts.push_back(box.caption + " / " + box.text);
    return texts;
  }

  testing::FixtureRoot root_;
  testing::ScriptedScreen screen_;
  ScopedPanelSystem scope_;
  std::optional<std::string> saved_conf_;
};

const CsrFields kGood{"us", "Texas", "Austin", "Ambr \"ask\" Inc", "IT dept", "files.example.org"};

TEST_F(CsrTest, GenerationWritesKeyAndRequestWithTheTypedSubject) {
  const auto request = GenerateCsr(root_.Root(), kGood);
  ASSERT_TRUE(request) << ::testing::PrintToString(Texts());
  EXPECT_THAT(*request, StartsWith("-----BEGIN CERTIFICATE REQUEST-----"));
  EXPECT_EQ(*request, ReadAll(Csr()));
  EXPECT_EQ(SubjectOf(Csr()),
            "subject=C = us, ST = Texas, L = Austin, O = Ambr \\\"ask\\\" Inc, OU = IT dept, "
            "CN = files.example.org\n");
  EXPECT_THAT(ReadAll(Key()), HasSubstr("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(fs::status(Key()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::getenv("OPENSSL_CONF"), root_.Root() + "/apache/conf/openssl.cnf");
  ASSERT_EQ(screen_.Boxes().size(), 1u);
  EXPECT_EQ(screen_.Boxes()[0].caption, "Success!");
  EXPECT_EQ(screen_.Boxes()[0].text,
            "Copy the generated CSR and submit to the SSL provider so they can issue SSL "
            "Certificate. \r\n\r\nCSR file saved to " +
                root_.Root() + "\\htdocs\\config\\server.csr\r\nPrivate Key file saved to " +
                root_.Root() + "\\htdocs\\config\\server.key");

  // A second generation replaces both without asking; a key left open to others is closed.
  const std::string first_key = ReadAll(Key());
  fs::permissions(Key(), fs::perms::all);
  const auto second = GenerateCsr(root_.Root(), kGood);
  ASSERT_TRUE(second);
  EXPECT_NE(ReadAll(Key()), first_key);
  EXPECT_NE(*second, *request);
  EXPECT_EQ(fs::status(Key()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CsrTest, FailedRunPresentsNoEarlierFile) {
  ASSERT_TRUE(GenerateCsr(root_.Root(), kGood));
  const std::string earlier = ReadAll(Csr());
  fs::remove(root_.Native("apache\\conf\\openssl.cnf"));  // OpenSSL now fails
  EXPECT_FALSE(GenerateCsr(root_.Root(), kGood));
  EXPECT_EQ(Texts().back(), "Failed / Failed to Create SSL CSR 1");
  EXPECT_EQ(screen_.Boxes().back().icon, BoxIcon::Information);
  EXPECT_EQ(screen_.Boxes().size(), 2u);
}

TEST_F(CsrTest, MissingProgramStartsNothing) {
  fs::remove(root_.Native("apache\\bin\\openssl.exe"));
  EXPECT_FALSE(GenerateCsr(root_.Root(), kGood));
  EXPECT_EQ(Texts(),
            std::vector<std::string>{"Error! / Open SSL Binary doesn't exist, can't create CSR!"});
  EXPECT_FALSE(fs::exists(Csr()));
  EXPECT_FALSE(fs::exists(Key()));
  EXPECT_EQ(std::getenv("OPENSSL_CONF"), saved_conf_ ? saved_conf_->c_str() : nullptr);
}

TEST_F(CsrTest, ProgramThatCannotStartGivesTheErrorsShortName) {
  root_.Write("apache\\bin\\openssl.exe", "not a program");
  fs::permissions(root_.Native("apache\\bin\\openssl.exe"), fs::perms::owner_read);
  EXPECT_FALSE(GenerateCsr(root_.Root(), kGood));
  EXPECT_EQ(Texts(),
            std::vector<std::string>{"Failed / Failed to Create SSL CSR System exception"});
}

struct FieldCase {
  const char* name;
  friend void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }
  CsrFields fields;
  std::string message;  // empty: the checks pass
};

class CsrFieldTest : public CsrTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(CsrFieldTest, FirstBadFieldIsReportedBeforeAnythingRuns) {
  // Without the program the checks that pass end at its box; nothing is written either way.
  fs::remove(root_.Native("apache\\bin\\openssl.exe"));
  EXPECT_FALSE(GenerateCsr(root_.Root(), GetParam().fields));
  const std::string expected = GetParam().message.empty()
                                   ? "Error! / Open SSL Binary doesn't exist, can't create CSR!"
                                   : "Error! / " + GetParam().message;
  EXPECT_EQ(Texts(), std::vector<std::string>{expected});
  EXPECT_FALSE(fs::exists(Csr()));
}

const char kCountry[] = "Invalid Country. Country code should be exactly 2 letters long.";

INSTANTIATE_TEST_SUITE_P(
    Fields, CsrFieldTest,
    ::testing::Values(FieldCase{"LowerCase", {"us", "s", "c", "o", "u", "d"}, ""},
                      FieldCase{"LetterAndDigit", {"a1", "s", "c", "o", "u", "d"}, ""},
                      FieldCase{"TwoDigits", {"42", "s", "c", "o", "u", "d"}, ""},
                      FieldCase{"BlanksPass", {"US", " ", " ", " ", " ", " "}, ""},
                      FieldCase{"ThreeLetters", {"USA", "s", "c", "o", "u", "d"}, kCountry},
                      FieldCase{"OneLetter", {"U", "s", "c", "o", "u", "d"}, kCountry},
                      FieldCase{"LeadingBlank", {" US", "s", "c", "o", "u", "d"}, kCountry},
                      FieldCase{"NonAscii", {"\xC3\xA9U", "s", "c", "o", "u", "d"}, kCountry},
                      FieldCase{"CountryFirst", {"", "", "", "", "", ""}, kCountry},
                      FieldCase{"StateBeforeCity", {"US", "", "", "o", "u", "d"}, "Invalid State"},
                      FieldCase{"City", {"US", "s", "", "", "u", "d"}, "Invalid City"},
                      FieldCase{"Company", {"US", "s", "c", "", "", ""}, "Invalid Company"},
                      FieldCase{"Unit", {"US", "s", "c", "o", "", ""}, "Invalid OU"},
                      FieldCase{"Domain", {"US", "s", "c", "o", "u", ""}, "Invalid Domain"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Nelvor::Sync
