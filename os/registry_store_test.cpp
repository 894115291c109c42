#include "os/registry_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "os/process_launcher.h"
#include "os/registry_tree.h"
#include "os/testing/fake_registry_store.h"
#include "os/testing/temp_state_folder.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

using hx::testing::ErrorIs;
using hx::testing::IsOkAndHolds;
using ::testing::ElementsAre;

// Run as another user by WritesNeedAWritableStateFolder: prints what the changes gave.
int TryChangesCase() {
  auto& store = DefaultRegistryStore();
  auto created = store.Create("SOFTWARE\\Hx");
  auto opened = store.Open(kMachineEnvironmentKey, RegistryAccess::kReadWrite);
  std::printf(
      "create=%s open=%s\n",
      created ? "ok" : (hx::is(created.error(), hx::kPermissionDenied) ? "denied" : "other"),
      opened ? "ok" : (hx::is(opened.error(), hx::kPermissionDenied) ? "denied" : "other"));
  return 0;
}

// This program started again with --hx-test-child=registry-try-changes runs TryChangesCase alone.
const bool kChildCase = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.find(std::string("--hx-test-child=registry-try-changes") + '\0') != std::string::npos) {
    const int code = TryChangesCase();
    std::fflush(stdout);
    ::_exit(code);
  }
  return false;
}();

class RegistryStoreTest : public ::testing::Test {
 protected:
  hx::os::testing::TempStateFolder state_;
  RegistryStore& store_ = DefaultRegistryStore();
};

TEST_F(RegistryStoreTest, ViewsAndControlSetsNameTheSameOrOtherKeys) {
  struct Row {
    const char* write;
    RegistryView write_view;
    const char* read;
    RegistryView read_view;
    bool same;
  };
  const RegistryView k32 = RegistryView::k32, k64 = RegistryView::k64;
  const Row rows[] = {
      {"SOFTWARE\\Hx\\R", k32, "SOFTWARE\\WOW6432Node\\Hx\\R", k64, true},
      {"SOFTWARE\\Hx\\R", k32, "SOFTWARE\\Hx\\R", k64, false},
      {"SOFTWARE\\Hx\\R", k64, "SOFTWARE\\Hx\\R", k32, false},
      {"SOFTWARE\\Hx\\R", k64, "SOFTWARE\\Hx\\R", k64, true},
      {"SOFTWARE\\WOW6432Node\\Hx\\R", k32, "SOFTWARE\\Hx\\R", k32, true},
      {"software\\hx\\R", k32, "SOFTWARE\\wow6432node\\HX\\R", k64, true},
      {"SYSTEM\\CurrentControlSet\\Services\\R", k64, "SYSTEM\\ControlSet001\\Services\\R", k32,
       true},
      {"HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\R", k64,
       "system\\currentcontrolset\\services\\r", k64, true},
      {"HKLM\\SYSTEM\\CurrentControlSet\\R", k64, "SYSTEM\\ControlSet002\\R", k64, false},
      {"SYSTEM\\Hx\\R", k32, "SYSTEM\\Hx\\R", k64, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.write) + " -> " + row.read);
    // Each row gets keys of its own.
    const std::string write = std::string(row.write) + std::to_string(n);
    const std::string read = std::string(row.read) + std::to_string(n);
    auto key = store_.Create(write, row.write_view);
    HX_ASSERT_OK(key);
    HX_ASSERT_OK(key->WriteString("row", std::to_string(n)));
    auto seen = store_.Open(read, RegistryAccess::kRead, row.read_view);
    if (row.same) {
      HX_ASSERT_OK(seen);
      EXPECT_THAT(seen->ReadString("row"), IsOkAndHolds(std::to_string(n)));
    } else {
      EXPECT_THAT(seen, ErrorIs(hx::kNotFound));
    }
    ++n;
  }
}

TEST_F(RegistryStoreTest, ValuesKeepTheirTypeTextAndNames) {
  auto key = store_.Create("SOFTWARE\\Hx\\Values");
  HX_ASSERT_OK(key);
  HX_ASSERT_OK(key->Write("Path", RegistryValue::ExpandString("%SystemRoot%\\bin;C:\\x")));
  HX_ASSERT_OK(key->Write("", RegistryValue::String("C:\\Program Files\\Hx")));
  HX_ASSERT_OK(key->Write("Environment", RegistryValue::MultiString({"A=1", "B=C:\\x y"})));
  HX_ASSERT_OK(key->Write("Start", RegistryValue::Dword(2)));
  HX_ASSERT_OK(key->WriteString("path", "replaced"));  // the same value: names ignore case

  // A second look goes through the file again.
  auto again = store_.Open("software\\HX\\values", RegistryAccess::kRead);
  HX_ASSERT_OK(again);
  EXPECT_THAT(again->ValueNames(), IsOkAndHolds(ElementsAre("Path", "", "Environment", "Start")));
  EXPECT_THAT(again->Read("PATH"), IsOkAndHolds(RegistryValue::String("replaced")));
  EXPECT_THAT(again->ReadString(""), IsOkAndHolds("C:\\Program Files\\Hx"));
  EXPECT_THAT(again->Read("Environment"),
              IsOkAndHolds(RegistryValue::MultiString({"A=1", "B=C:\\x y"})));
  EXPECT_THAT(again->Read("Start"), IsOkAndHolds(RegistryValue::Dword(2)));
  EXPECT_THAT(again->ReadString("Environment"), ErrorIs(hx::kInvalidArgument));
  EXPECT_THAT(again->ReadString("Start"), ErrorIs(hx::kInvalidArgument));
  EXPECT_THAT(again->Read("Missing"), ErrorIs(hx::kNotFound));

  HX_ASSERT_OK(key->DeleteValue("PATH"));
  EXPECT_THAT(again->ValueNames(), IsOkAndHolds(ElementsAre("", "Environment", "Start")));
  EXPECT_THAT(key->DeleteValue("Path"), ErrorIs(hx::kNotFound));
  EXPECT_THAT(key->WriteString("bad", "\xff\xfe"), ErrorIs(hx::kInvalidArgument));
}

TEST_F(RegistryStoreTest, ExpandedReadsUseTheEnvironmentAndPlainReadsDoNot) {
  ::setenv("HX_TEST_REG_ROOT", "/srv/hx", 1);
  auto key = store_.Create("SOFTWARE\\Hx\\DefaultCfg");
  HX_ASSERT_OK(key);
  HX_ASSERT_OK(key->Write("docs", RegistryValue::ExpandString("%hx_test_reg_root%\\docs")));
  HX_ASSERT_OK(key->WriteString("home", "${HOME}\\docs"));
  EXPECT_THAT(key->ReadString("docs"), IsOkAndHolds("%hx_test_reg_root%\\docs"));
  EXPECT_THAT(key->ReadExpanded("docs"), IsOkAndHolds("/srv/hx\\docs"));
  EXPECT_THAT(key->ReadExpanded("home"), IsOkAndHolds("${HOME}\\docs"));
  ::unsetenv("HX_TEST_REG_ROOT");
}

TEST(ExpandEnvironmentReferencesTest, ExpandsKnownNamesAndLeavesTheRest) {
  const std::map<std::string, std::string, std::less<>> env = {{"A", "va"}, {"B", "vb"}};
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const std::pair<const char*, const char*> rows[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"%A%\\x", "va\\x"},
      {"%A%%B%", "vavb"},
      {"x%A%y%B%z", "xvayvbz"},
      {"%NONE%", "%NONE%"},
      {"%NONE%A%", "%NONEva"},  // the closing "%" of an unknown name opens the next one
      {"100%", "100%"},
      {"%%", "%%"},
      {"50% of %A%", "50% of va"},
      {"%A", "%A"},
  };
  for (const auto& [in, want] : rows) {
    EXPECT_EQ(ExpandEnvironmentReferences(in, lookup), want) << in;
  }
}

TEST_F(RegistryStoreTest, SubkeysAreListedInNameOrderWithTheirOwnCase) {
  auto key = store_.Create("SOFTWARE\\JavaSoft\\Java Development Kit");
  HX_ASSERT_OK(key);
  for (const char* name : {"17.0.2", "b", "A", "1.8", "C"}) HX_ASSERT_OK(key->CreateSubKey(name));
  HX_ASSERT_OK(key->CreateSubKey("a"));  // the same key as "A"
  EXPECT_THAT(key->SubKeyNames(), IsOkAndHolds(ElementsAre("1.8", "17.0.2", "A", "b", "C")));
  EXPECT_THAT(store_.SubKeyNames("SOFTWARE\\JavaSoft", RegistryView::k64),
              IsOkAndHolds(ElementsAre("Java Development Kit")));
  EXPECT_THAT(store_.SubKeyNames("SOFTWARE\\JavaSoft", RegistryView::k32), ErrorIs(hx::kNotFound));
}

TEST_F(RegistryStoreTest, DeleteTakesOneKeyAndTellsAnAbsentKeyApart) {
  const std::string erlsrv = "SOFTWARE\\Ericsson\\Erlang\\ErlSrv\\1.1\\RabbitMQ";
  HX_ASSERT_OK(store_.Create(erlsrv, RegistryView::k32));
  auto leaf = store_.Open(erlsrv, RegistryAccess::kReadWrite, RegistryView::k32);
  HX_ASSERT_OK(leaf);
  HX_ASSERT_OK(leaf->WriteString("Machine", "x"));

  struct Row {
    std::string path;
    RegistryView view;
    std::error_code want;  // empty: success
  };
  const Row rows[] = {
      {erlsrv, RegistryView::k64, hx::kNotFound},  // only the 32-bit view has it
      {"SOFTWARE\\Ericsson\\Erlang\\ErlSrv\\1.1", RegistryView::k32, hx::kPermissionDenied},
      {kMachineEnvironmentKey, RegistryView::k64, hx::kPermissionDenied},
      {"SYSTEM\\CurrentControlSet\\Services", RegistryView::k64, hx::kPermissionDenied},
      {erlsrv, RegistryView::k32, {}},
      {erlsrv, RegistryView::k32, hx::kNotFound},  // once gone
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto st = store_.DeleteKey(row.path, row.view);
    if (row.want) {
      EXPECT_THAT(st, ErrorIs(row.want));
    } else {
      HX_EXPECT_OK(st);
    }
  }
  EXPECT_THAT(leaf->Read("Machine"), ErrorIs(hx::kNotFound));  // the open key went with it
  EXPECT_THAT(store_.KeyExists("SOFTWARE\\Ericsson\\Erlang\\ErlSrv\\1.1", RegistryView::k32),
              IsOkAndHolds(true));

  HX_ASSERT_OK(store_.DeleteTree("SOFTWARE\\Ericsson", RegistryView::k32));
  EXPECT_THAT(store_.KeyExists("SOFTWARE\\WOW6432Node\\Ericsson", RegistryView::k64),
              IsOkAndHolds(false));
  EXPECT_THAT(store_.DeleteTree("SOFTWARE\\Ericsson", RegistryView::k32), ErrorIs(hx::kNotFound));
}

TEST_F(RegistryStoreTest, AFreshStoreHasTheMachineKeysAndNothingElse) {
  for (const char* path : {kMachineEnvironmentKey, "SOFTWARE",
                           "SYSTEM\\CurrentControlSet\\Services", "SOFTWARE\\WOW6432Node"}) {
    EXPECT_THAT(store_.KeyExists(path, RegistryView::k64), IsOkAndHolds(true)) << path;
  }
  EXPECT_THAT(store_.Open("SOFTWARE\\Hx", RegistryAccess::kRead), ErrorIs(hx::kNotFound));
  struct stat st {};
  EXPECT_NE(::stat(state_.Path().c_str(), &st), 0);  // reading made no folder
  EXPECT_THAT(store_.WriteValue("SOFTWARE\\Hx", RegistryView::k64, "x", RegistryValue::String("y")),
              ErrorIs(hx::kNotFound));
  EXPECT_THAT(store_.KeyExists("SOFTWARE\\\\Hx", RegistryView::k64), ErrorIs(hx::kInvalidArgument));

  auto env = store_.Open(kMachineEnvironmentKey, RegistryAccess::kRead);
  HX_ASSERT_OK(env);
  EXPECT_THAT(env->WriteString("JAVA_HOME", "C:\\Java"), ErrorIs(hx::kPermissionDenied));
  auto writable = store_.Open(kMachineEnvironmentKey, RegistryAccess::kReadWrite);
  HX_ASSERT_OK(writable);
  HX_ASSERT_OK(writable->WriteString("JAVA_HOME", "C:\\Java"));
  EXPECT_THAT(env->ReadString("JAVA_HOME"), IsOkAndHolds("C:\\Java"));

  ASSERT_EQ(::stat(state_.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((state_.Path() + "/registry.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryStoreTest, ADamagedFileIsReportedAndNeverOverwritten) {
  HX_ASSERT_OK(store_.Create("SOFTWARE\\Hx"));
  { std::ofstream(state_.Path() + "/registry.json") << "{\"format\":1,\"root\":{\"name\""; }
  EXPECT_THAT(store_.KeyExists("SOFTWARE\\Hx", RegistryView::k64), ErrorIs(hx::kCorrupt));
  EXPECT_THAT(store_.CreateKey("SOFTWARE\\Other", RegistryView::k64), ErrorIs(hx::kCorrupt));
  std::ifstream in(state_.Path() + "/registry.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\"format\":1,\"root\":{\"name\"");
}

TEST_F(RegistryStoreTest, ConcurrentChangesAreAllKept) {
  auto key = store_.Create("SOFTWARE\\Hx\\Counters");
  HX_ASSERT_OK(key);
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        (void)key->WriteString("v" + std::to_string(t) + "-" + std::to_string(i), "x");
    });
  }
  for (auto& t : threads) t.join();
  auto names = key->ValueNames();
  HX_ASSERT_OK(names);
  EXPECT_EQ(names->size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(RegistryStoreTest, WritesNeedAWritableStateFolder) {
  HX_ASSERT_OK(store_.Create("SOFTWARE\\Hx"));  // the folder exists, owner-only
  auto child = DefaultProcessLauncher().Launch(
      {.program = "setpriv",
       .args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                std::filesystem::read_symlink("/proc/self/exe").string(),
                "--hx-test-child=registry-try-changes"}});
  HX_ASSERT_OK(child);
  std::string out;
  char buf[256];
  ssize_t n;
  const int fd = (*child)->TakeStdout();
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  HX_EXPECT_OK((*child)->Wait());
  EXPECT_EQ(out, "create=denied open=denied\n");
}

TEST(FakeRegistryStoreTest, ScriptsRefusedChangesAndFailures) {
  hx::os::testing::FakeRegistryStore fake;
  auto key = fake.Create("SOFTWARE\\Hx", RegistryView::k32);
  HX_ASSERT_OK(key);
  HX_ASSERT_OK(key->WriteString("a", "1"));
  EXPECT_TRUE(fake.Tree().Exists({"SOFTWARE", "WOW6432Node", "Hx"}));
  fake.SetReadOnly(true);
  EXPECT_THAT(key->WriteString("a", "2"), ErrorIs(hx::kPermissionDenied));
  EXPECT_THAT(fake.Open("SOFTWARE\\Hx", RegistryAccess::kReadWrite, RegistryView::k32),
              ErrorIs(hx::kPermissionDenied));
  EXPECT_THAT(key->ReadString("a"), IsOkAndHolds("1"));
  fake.SetReadOnly(false);
  fake.FailNext(hx::Error(hx::kIO, "disk gone"));
  EXPECT_THAT(key->ReadString("a"), ErrorIs(hx::kIO));
  EXPECT_THAT(key->ReadString("a"), IsOkAndHolds("1"));
}

}  // namespace
}  // namespace hx::os
