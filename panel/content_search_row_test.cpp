#include "panel/content_search_row.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/testing/temp_dir.h"
#include "panel/testing/one_shot_http.h"
#include "panel/testing/row_harness.h"

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;
using hx::os::RegistryAccess;
using hx::os::RegistryView;
using hx::os::ServiceState;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr char kJdk[] = "SOFTWARE\\JavaSoft\\Java Development Kit";
constexpr char kJre[] = "SOFTWARE\\JavaSoft\\Java Runtime Environment";
constexpr char kNoJava[] =
    "OpenJDK 17 Edition not found, please install OpenJDK 17 first and retry";

class ContentSearchTest : public testing::RowHarness {
 protected:
  ContentSearchTest() {
    SetInstallRoot(dir_.path());
    SetSolrProbeUrl("http://127.0.0.1:1/solr/admin/info/system");
  }
  ~ContentSearchTest() override { SetSolrProbeUrl(kDefaultSolrProbeUrl); }

  // A Java home under the temp folder with bin/java.exe.
  std::string Java(const std::string& name) {
    const std::string home = dir_.Path(name);
    fs::create_directories(home + "/bin");
    std::ofstream(home + "/bin/java.exe") << "";
    return home;
  }
  void Version(const std::string& root, const std::string& version, const std::string& home) {
    auto key = store_.Create(root + "\\" + version, RegistryView::k64);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->WriteString("JavaHome", home));
  }
  void MachineJavaHome(const std::string& home) {
    auto env = store_.Open(hx::os::kMachineEnvironmentKey, RegistryAccess::kReadWrite);
    ASSERT_TRUE(env);
    ASSERT_TRUE(env->WriteString("JAVA_HOME", home));
  }
  std::string StoredJavaHome() {
    auto env = store_.Open(hx::os::kMachineEnvironmentKey, RegistryAccess::kRead);
    auto value = env->ReadString("JAVA_HOME");
    return value ? *value : "";
  }
  std::string Detected() {
    std::string home, exe;
    return DetectJava(home, exe) ? home : "";
  }

  hx::os::testing::TempDir dir_{"hx-panel-solr"};
};

TEST_F(ContentSearchTest, DetectionOrder) {
  const std::string a = Java("a"), b = Java("b"), c = Java("c");
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string expected;
  };
  const Case cases[] = {
      {"JAVA_HOME wins over the keys",
       [&] {
         MachineJavaHome(a);
         Version(kJdk, "17", b);
       },
       a},
      {"1.8 enumerated before 17",
       [&] {
         Version(kJdk, "1.8", b);
         Version(kJdk, "17", c);
       },
       b},
      {"dotted versions, 1.7 and 1.79 are skipped",
       [&] {
         Version(kJdk, "17.0.2", a);
         Version(kJdk, "1.7", a);
         Version(kJdk, "1.79", a);
         Version(kJdk, " 1,100 ", c);
       },
       c},
      {"runtimes only when no kit qualifies",
       [&] {
         Version(kJdk, "17.0.2", a);
         Version(kJre, "11", b);
       },
       b},
      {"a home without java.exe is passed over",
       [&] {
         Version(kJdk, "21", dir_.Path("x"));
         Version(kJre, "1.8", c);
       },
       c},
      {"nothing", [] {}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    (void)store_.DeleteTree("SOFTWARE\\JavaSoft", RegistryView::k64);
    auto env = store_.Open(hx::os::kMachineEnvironmentKey, RegistryAccess::kReadWrite);
    (void)env->DeleteValue("JAVA_HOME");
    k.setup();
    EXPECT_EQ(Detected(), k.expected);
  }
  EXPECT_THAT(screen_.Boxes(), IsEmpty());
}

TEST_F(ContentSearchTest, AJavaHomeWithoutJavaExeIsLoggedAndTheSearchGoesOn) {
  const std::string b = Java("b");
  MachineJavaHome(dir_.Path("gone"));
  Version(kJdk, "17", b);
  EXPECT_EQ(Detected(), b);
  EXPECT_THAT(log_.Lines(), Contains("T: Failed to detect java.exe at : " + dir_.Path("gone") +
                                     "\\bin\\java.exe Home path detected: " + dir_.Path("gone")));
  EXPECT_THAT(log_.Lines(), Contains("T: Detected Java: JDK: " + b + "\\bin\\java.exe Home: " + b));
}

TEST_F(ContentSearchTest, AnEnvironmentKeyThatCannotBeOpenedEndsTheDetection) {
  Version(kJdk, "17", Java("b"));  // would be found
  for (const auto& error : {hx::Error(hx::kNotFound, "missing"),
                            hx::Error(hx::kPermissionDenied, "access denied")}) {
    store_.FailNext(error);
    std::string home, java_exe;
    EXPECT_FALSE(DetectJava(home, java_exe)) << error.message();
  }
  const std::string box =
      "Error! Failed to find System Environment Key in registry, ensure control panel is "
      "running as an Administrator";
  EXPECT_THAT(BoxTexts(), ElementsAre(box, box));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(ContentSearchTest, ABrokenJavaSoftRootEndsTheSearchAsNotFound) {
  Version(kJre, "17", Java("b"));
  // The environment key opens but its JAVA_HOME cannot be read (a box, the search goes on);
  // then the kit root cannot be tested: the search ends as not found, logged, and the runtime
  // is not reached.
  store_.PassNext(1);
  store_.FailNext(hx::Error(hx::kPermissionDenied, "denied"));
  store_.FailNext(hx::Error(hx::kPermissionDenied, "denied"));
  EXPECT_EQ(Detected(), "");
  EXPECT_THAT(BoxTexts(), ElementsAre("Failed to Check JAVA_HOME environmentNo permission"));
  EXPECT_THAT(log_.Lines(), Contains(::testing::StartsWith("E: Cannot open " + std::string(kJdk))));
}

TEST_F(ContentSearchTest, SetJavaHomeWritesOnlyAChange) {
  MachineJavaHome("C:\\Java");
  SetJavaHome("C:\\Java");
  SetJavaHome("C:\\Java17");
  EXPECT_EQ(StoredJavaHome(), "C:\\Java17");
  EXPECT_THAT(log_.Lines(), ElementsAre("T: Setting JAVA_HOME: C:\\Java17"));
}

TEST_F(ContentSearchTest, NoJavaShowsTheBoxAndTheHelpPage) {
  OnContentSearchStart();
  OnContentSearchInstall();
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{kNoJava, kNoJava}));
  EXPECT_EQ(screen_.Boxes()[0].caption, "Error");
  EXPECT_THAT(shell_.Opened(), ElementsAre(kOpenJdkHelpUrl, kOpenJdkHelpUrl));
}

TEST_F(ContentSearchTest, InstallRegistersSrvanyWithSolrsParameters) {
  Version(kJdk, "17", Java("jdk"));
  OnContentSearchInstall();
  EXPECT_THAT(BoxTexts(), ElementsAre("Installed Service OK. Enable Content Search from Admin"));
  EXPECT_EQ(*services_.CommandLine("solrservice"), "\"" + dir_.path() + "\\srvany.exe\"");
  auto params = store_.Open(ServiceKeyPath("solrservice") + "\\Parameters", RegistryAccess::kRead);
  ASSERT_TRUE(params);
  EXPECT_EQ(*params->ReadString("AppDirectory"), dir_.path() + "\\solr\\bin");
  EXPECT_EQ(*params->ReadString("Application"), dir_.path() + "\\solr\\bin\\solr.cmd");
  EXPECT_EQ(*params->ReadString("AppParameters"), "start -f");
  EXPECT_EQ(StoredJavaHome(), dir_.Path("jdk"));
  EXPECT_THAT(log_.Lines(), Contains("T: Setting Solr Params: AppDir: " + dir_.path()));
  EXPECT_EQ(screen_.OpenBusyWindows(), 0);
}

TEST_F(ContentSearchTest, InstallEdges) {
  Version(kJdk, "17", Java("jdk"));
  // A refused registration: one box, and no success reported.
  services_.SetUnavailable(true);
  OnContentSearchInstall();
  services_.SetUnavailable(false);
  // Registered: Java is still set first.
  Register("solrservice");
  MachineJavaHome("old");
  OnContentSearchInstall();
  EXPECT_THAT(BoxTexts(), ElementsAre("Failed to Install Service ", "Service already installed"));
  EXPECT_EQ(StoredJavaHome(), dir_.Path("jdk"));
}

TEST_F(ContentSearchTest, StartAndStopProbes) {
  Version(kJdk, "17", Java("jdk"));
  OnContentSearchStart();  // not registered: nothing after the detection
  EXPECT_THAT(screen_.Boxes(), IsEmpty());
  Register("solrservice");
  services_.RefuseStart("solrservice", hx::Error(hx::kPermissionDenied, "refused"));
  OnContentSearchStart();
  EXPECT_THAT(BoxTexts(),
              ElementsAre(::testing::StartsWith("System exception"),
                          "Failed to Start Content Search Service", "Failed to start service"));
  EXPECT_THAT(screen_.Pauses(), Contains(10000ms));
  testing::OkServer solr;
  SetSolrProbeUrl(solr.Url("/solr/admin/info/system?wt=json"));
  OnContentSearchStart();  // starts and answers: no new box
  EXPECT_EQ(BoxTexts().size(), 3u);
  OnContentSearchStop();  // still answering: the manual-stop message
  EXPECT_EQ(BoxTexts().back(), "Failed to stop Content Search, you might need to stop it manually");
  const auto launches = launcher_.Launches();
  ASSERT_FALSE(launches.empty());
  EXPECT_EQ(launches.back().options.program, dir_.path() + "/solr/bin/solr.cmd");
  EXPECT_THAT(launches.back().options.args, ElementsAre("stop", "-all"));
}

TEST_F(ContentSearchTest, StopLaunchFailure) {
  Register("solrservice", ServiceState::kRunning);
  launcher_.FailNextLaunch(hx::Error(hx::kNotFound, "no solr.cmd"));
  OnContentSearchStop();
  EXPECT_THAT(BoxTexts(), ElementsAre("Failed to stop Content Search System exception"));
  EXPECT_THAT(screen_.Pauses(), Contains(3000ms));
}

}  // namespace
}  // namespace Nelvor::Sync
