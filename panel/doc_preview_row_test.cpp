#include "panel/doc_preview_row.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/testing/temp_dir.h"
#include "panel/content_search_row.h"
#include "panel/testing/row_harness.h"

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;
using hx::os::RegistryAccess;
using hx::os::RegistryType;
using hx::os::ServiceState;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class DocPreviewTest : public testing::RowHarness {
 protected:
  DocPreviewTest() {
    SetInstallRoot(dir_.path());
    fs::create_directories(dir_.Path("java/bin"));
    std::ofstream(dir_.Path("java/bin/java.exe")) << "";
  }
  std::string Office() const {
    return dir_.path() + "\\LibreOfficePortable\\App\\LibreOffice64\\program";
  }
  std::string Arguments() const {
    return "-Djava.library.path=\"" + Office() + "\" -jar HXDocConverter.jar";
  }
  hx::os::RegistryKey Params() {
    return *store_.Create(ServiceKeyPath("hxdocservice") + "\\Parameters");
  }
  hx::os::RegistryKey Env() {
    return *store_.Open(hx::os::kMachineEnvironmentKey, RegistryAccess::kReadWrite);
  }
  std::string PathValue() {
    auto v = Env().Read("Path");
    return v ? v->text : "<none>";
  }

  hx::os::testing::TempDir dir_{"hx-panel-doc"};
};

TEST_F(DocPreviewTest, StartRegistersWritesParametersUpdatesPathAndStartsSilently) {
  ASSERT_TRUE(Env().WriteString("Path", "%SystemRoot%;C:\\bin"));
  OnDocPreviewStart();
  EXPECT_THAT(screen_.Boxes(), IsEmpty());
  EXPECT_EQ(*services_.CommandLine("hxdocservice"), "\"" + dir_.path() + "\\srvany.exe\"");
  EXPECT_EQ(*Params().ReadString("AppDirectory"), dir_.path());
  EXPECT_EQ(*Params().ReadString("Application"), dir_.path() + "\\java\\bin\\java.exe");
  EXPECT_EQ(*Params().ReadString("AppParameters"), Arguments());
  auto path = Env().Read("Path");
  EXPECT_EQ(path->type, RegistryType::kExpandString);
  EXPECT_EQ(path->text, "%SystemRoot%;C:\\bin;" + Office() + ";");
  EXPECT_EQ(services_.Starts("hxdocservice"), 1);
  EXPECT_THAT(log_.Lines(), Contains("T: Installed Service hxdocservice.."));
}

TEST_F(DocPreviewTest, AppParametersAreRewrittenWhateverTheyHeld) {
  Register("hxdocservice");
  for (const char* held : {"", "-jar Other.jar"}) {
    ASSERT_TRUE(Params().WriteString("AppParameters", held));
    EXPECT_TRUE(InstallDocPreviewService(false));
    EXPECT_EQ(*Params().ReadString("AppParameters"), Arguments()) << "held: " << held;
  }
}

TEST_F(DocPreviewTest, PathCases) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
    std::string log;
  };
  const std::string o = Office();
  std::string upper = o;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {"C:\\x;" + o, "C:\\x;" + o, "T: Found: Path OK : C:\\x;" + o},
      {upper, upper + ";" + o + ";", "T: Found: System Path: " + upper},
      {"C:\\x;", "C:\\x;;" + o + ";", "T: Found: System Path: C:\\x;"},
      {std::nullopt, "<none>",
       "T: System Path Key not found in registry, not installing Libre Install Path in Path "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    if (c.before) {
      ASSERT_TRUE(Env().WriteString("Path", *c.before));
    } else {
      (void)Env().DeleteValue("Path");
    }
    const auto lines_before = log_.Lines().size();
    AddOfficeFolderToPath(o);
    EXPECT_EQ(PathValue(), c.after);
    EXPECT_THAT(std::vector<std::string>(log_.Lines().begin() + lines_before, log_.Lines().end()),
                Contains(c.log));
  }
  EXPECT_THAT(screen_.Boxes(), IsEmpty());
}

TEST_F(DocPreviewTest, MissingLocalJava) {
  fs::remove(dir_.Path("java/bin/java.exe"));
  Register("hxdocservice");
  OnDocPreviewStart();
  EXPECT_THAT(screen_.Boxes(),
              ElementsAre(testing::ShownBox{"Error",
                                            "Bundled Java was not found at " + dir_.path() +
                                                "\\java\\bin\\java.exe. Please verify "
                                                "Harbex/XAMPP installation.",
                                            BoxIcon::Information}));
  EXPECT_EQ(services_.Starts("hxdocservice"), 1);
}

TEST_F(DocPreviewTest, InstallBoxes) {
  OnDocPreviewInstall();
  OnDocPreviewInstall();
  EXPECT_THAT(BoxTexts(),
              ElementsAre("Installed Service OK. Make sure to add the path " + Office() +
                              " to office location in Settings->Misc->Preview",
                          "Service already installed"));
  services_.SetUnavailable(true);
  EXPECT_FALSE(InstallDocPreviewService(true));
  EXPECT_EQ(BoxTexts().back(), "Failed to Install Service ");
}

TEST_F(DocPreviewTest, StopEndsEveryOfficeProcessBinFirst) {
  Register("hxdocservice", ServiceState::kRunning);
  processes_.Add(51, "soffice.exe");
  processes_.Add(52, "soffice.bin");
  processes_.Add(53, "soffice.bin");
  OnDocPreviewStop();
  EXPECT_THAT(processes_.Kills(), ElementsAre(52, 53, 51));
  EXPECT_EQ(std::count(screen_.Pauses().begin(), screen_.Pauses().end(), 3000ms), 3);
}

TEST_F(DocPreviewTest, AProcessThatRefusesIsTriedThreeTimes) {
  Register("hxdocservice", ServiceState::kRunning);
  processes_.Add(52, "soffice.bin");
  processes_.RefuseKill(52);
  processes_.Add(51, "soffice.exe");
  OnDocPreviewStop();
  EXPECT_THAT(processes_.Kills(), ElementsAre(52, 52, 52, 51));
  EXPECT_EQ(BoxTexts(), std::vector<std::string>(
                            3, "Failed to Stop Doc Preview: No permission: cannot kill process"));
}

TEST_F(DocPreviewTest, StopOfAnUnregisteredServiceEndsNothing) {
  processes_.Add(52, "soffice.bin");
  OnDocPreviewStop();
  EXPECT_THAT(processes_.Kills(), IsEmpty());
}

}  // namespace
}  // namespace Nelvor::Sync
