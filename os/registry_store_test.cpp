/*
 * Exercises the registry store through its public calls, with the same expectations on Windows and
 * elsewhere wherever the two agree. The fixture supplies the store and turns sample paths into
 * names the test owns, and tests often write through one open key or path and read through another
 * to show that both reach the same data. Outside Windows, the JSON file, its parser and a scripted
 * fake store are tested as well. There the program can also start itself again as another user, to
 * try changes and print how they ended.
 */
#include "os/registry_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <thread>

#include "os/testing/platform.h"
#include "pkg/errors/testing.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>

#include "os/process_launcher.h"
#include "os/registry_tree.h"
#include "os/testing/fake_registry_store.h"
#include "os/testing/temp_state_folder.h"
#endif

namespace hx::os {
namespace {

using hx::testing::ErrorIs;
using hx::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

#ifndef _WIN32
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
  // Each argument in /proc/self/cmdline ends in a null byte, so with '\0' appended the search does
  // not match a longer argument that merely starts the same way.
  if (all.find(std::string("--hx-test-child=registry-try-changes") + '\0') != std::string::npos) {
    const int code = TryChangesCase();
    // _exit flushes no stdio buffers, so without this the line printed into the parent's pipe
    // would be lost.
    std::fflush(stdout);
    ::_exit(code);
  }
  return false;
}();
#endif

// On Linux each test has a registry of its own (a state folder of its own). On Windows all
// tests share the machine's registry: each works below keys named after its own process, which
// it deletes when it ends.
class RegistryStoreTest : public ::testing::Test {
 protected:
#ifdef _WIN32
  void TearDown() override {
    // Statuses are dropped because a test need not have created all of these keys. SOFTWARE is
    // cleared in both views, as each has its own tree; SYSTEM is shared, so one view is enough.
    for (const auto& [path, view] : {std::pair{"SOFTWARE\\Hx", RegistryView::k64},
                                     {"SOFTWARE\\Hx", RegistryView::k32},
                                     {"SYSTEM\\Hx", RegistryView::k64},
                                     { "SYSTEM\\CurrentControlSet\\Services\\Hx",
                                       RegistryView::k64 }}) {
      (void)store_.DeleteTree(Mine(path), view);
    }
    (void)store_.DeleteValue(kMachineEnvironmentKey, RegistryView::k64, variable_);
  }
  // Declared before variable_, which is built from it, as members are initialized in declaration
  // order. The variable becomes HX_TEST_ plus this tag, so the machine's real JAVA_HOME is not
  // touched.
  const std::string tag_ = "Hx" + std::to_string(::GetCurrentProcessId());
#else
  hx::os::testing::TempStateFolder state_;
  const std::string tag_ = "Hx";
#endif
  RegistryStore& store_ = DefaultRegistryStore();

  // `path` with each key name "Hx" replaced by this test's own name, in the same case.
  std::string Mine(std::string_view path) const {
    std::string out;
    // Handles one component per pass, an empty last one included, since start may equal the size.
    // With process id 42 on Windows, "SOFTWARE\Hx\R" becomes "SOFTWARE\Hx42\R"; a component that
    // merely contains "Hx" stays as it is.
    for (std::size_t start = 0; start <= path.size();) {
      const auto end = std::min(path.find('\\', start), path.size());
      std::string part(path.substr(start, end - start));
      if (part == "Hx") part = tag_;
      if (part == "hx") part = FoldedName(tag_);
      if (part == "HX") part = "HX" + tag_.substr(2);
      out += (start == 0 ? "" : "\\") + part;
      start = end + 1;
    }
    return out;
  }
  // The name of a machine environment variable the test writes.
  const std::string variable_ = tag_ == "Hx" ? "JAVA_HOME" : "HX_TEST_" + tag_;
};

// One key to write and one to look up, each with its view. Where `same` is false the lookup must
// find no key at all, not just a key without the value.
struct PathRow {
  const char* write;
  RegistryView write_view;
  const char* read;
  RegistryView read_view;
  bool same;  // whether the two paths name one key
};
constexpr RegistryView k32 = RegistryView::k32, k64 = RegistryView::k64;

class RegistryPathTest : public RegistryStoreTest {
 protected:
  // Writes a value through each row's first path and looks for it through the second.
  void ExpectPathRows(std::span<const PathRow> rows) {
    for (std::size_t n = 0; n < rows.size(); ++n) {
      const PathRow& row = rows[n];
      SCOPED_TRACE(std::string(row.write) + " -> " + row.read);
      // Each row gets keys of its own.
      const std::string suffix = std::to_string(n);
      // The row number ends the last component, so row 2 works on R2. With a plain R, row 2 of the
      // views table would find the 32-bit key that row 0 had created, and fail.
      const std::string write = Mine(row.write) + suffix;
      const std::string read = Mine(row.read) + suffix;
      auto key = store_.Create(write, row.write_view);
      HX_ASSERT_OK(key);
      HX_ASSERT_OK(key->WriteString("row", suffix));
      auto seen = store_.Open(read, RegistryAccess::kRead, row.read_view);
      if (row.same) {
        HX_ASSERT_OK(seen);
        EXPECT_THAT(seen->ReadString("row"), IsOkAndHolds(suffix));
      } else {
        EXPECT_THAT(seen, ErrorIs(hx::kNotFound));
      }
    }
  }
};

TEST_F(RegistryPathTest, ViewsNameTheSameOrOtherKeys) {
  // SOFTWARE has a tree for each view, and the 64-bit view reaches the 32-bit one under
  // WOW6432Node; SYSTEM is shared. Spelling out WOW6432Node in the 32-bit view must not lead one
  // level further down.
  const PathRow views[] = {
      {"SOFTWARE\\Hx\\R", k32, "SOFTWARE\\WOW6432Node\\Hx\\R", k64, true},
      {"SOFTWARE\\Hx\\R", k32, "SOFTWARE\\Hx\\R", k64, false},
      {"SOFTWARE\\Hx\\R", k64, "SOFTWARE\\Hx\\R", k32, false},
      {"SOFTWARE\\Hx\\R", k64, "SOFTWARE\\Hx\\R", k64, true},
      {"SOFTWARE\\WOW6432Node\\Hx\\R", k32, "SOFTWARE\\Hx\\R", k32, true},
      {"software\\hx\\R", k32, "SOFTWARE\\wow6432node\\HX\\R", k64, true},
      {"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Hx\\R", k64,
       "SYSTEM\\ControlSet002\\Services\\Hx\\R", k64, false},
      {"SYSTEM\\Hx\\R", k32, "SYSTEM\\Hx\\R", k64, true},
  };
  ExpectPathRows(views);
}

TEST_F(RegistryPathTest, CurrentControlSetIsControlSet001) {
  HX_SKIP_UNDER_WINE("CurrentControlSet is a key of its own, and there is no ControlSet001");
  const PathRow control_sets[] = {
      {"SYSTEM\\CurrentControlSet\\Services\\Hx\\R", k64, "SYSTEM\\ControlSet001\\Services\\Hx\\R",
       k32, true},
      {"HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Hx\\R", k64,
       "system\\currentcontrolset\\services\\hx\\r", k64, true},
  };
  ExpectPathRows(control_sets);
}

TEST_F(RegistryStoreTest, ValuesKeepTheirTypeTextAndNames) {
  auto key = store_.Create(Mine("SOFTWARE\\Hx\\Values"));
  HX_ASSERT_OK(key);
  // Replaced through "path" below: the list of names must still show a single entry, in first
  // place and spelled "Path" as it was first written.
  HX_ASSERT_OK(key->Write("Path", RegistryValue::ExpandString("%SystemRoot%\\bin;C:\\x")));
  HX_ASSERT_OK(key->Write("", RegistryValue::String("C:\\Program Files\\Hx")));
  HX_ASSERT_OK(key->Write("Environment", RegistryValue::MultiString({"A=1", "B=C:\\x y"})));
  HX_ASSERT_OK(key->Write("Start", RegistryValue::Dword(2)));
  HX_ASSERT_OK(key->WriteString("path", "replaced"));  // the same value: names ignore case

  // A second look goes through the file again.
  auto again = store_.Open(Mine("software\\hx\\values"), RegistryAccess::kRead);
  HX_ASSERT_OK(again);
  if (hx::os::testing::UnderWine()) {  // wine lists values by name
    EXPECT_THAT(again->ValueNames(),
                IsOkAndHolds(UnorderedElementsAre("Path", "", "Environment", "Start")));
  } else {
    EXPECT_THAT(again->ValueNames(), IsOkAndHolds(ElementsAre("Path", "", "Environment", "Start")));
  }
  EXPECT_THAT(again->Read("PATH"), IsOkAndHolds(RegistryValue::String("replaced")));
  EXPECT_THAT(again->ReadString(""), IsOkAndHolds("C:\\Program Files\\Hx"));
  EXPECT_THAT(again->Read("Environment"),
              IsOkAndHolds(RegistryValue::MultiString({"A=1", "B=C:\\x y"})));
  EXPECT_THAT(again->Read("Start"), IsOkAndHolds(RegistryValue::Dword(2)));
  EXPECT_THAT(again->ReadString("Environment"), ErrorIs(hx::kInvalidArgument));
  EXPECT_THAT(again->ReadString("Start"), ErrorIs(hx::kInvalidArgument));
  EXPECT_THAT(again->Read("Missing"), ErrorIs(hx::kNotFound));

  // `again` was opened before this delete and must still show its effect, so an open key cannot
  // list names from a copy of its own.
  HX_ASSERT_OK(key->DeleteValue("PATH"));
  if (hx::os::testing::UnderWine()) {
    EXPECT_THAT(again->ValueNames(),
                IsOkAndHolds(UnorderedElementsAre("", "Environment", "Start")));
  } else {
    EXPECT_THAT(again->ValueNames(), IsOkAndHolds(ElementsAre("", "Environment", "Start")));
  }
  EXPECT_THAT(key->DeleteValue("Path"), ErrorIs(hx::kNotFound));
  EXPECT_THAT(key->WriteString("bad", "\xff\xfe"), ErrorIs(hx::kInvalidArgument));
}

TEST_F(RegistryStoreTest, ExpandedReadsUseTheEnvironmentAndPlainReadsDoNot) {
  hx::os::testing::SetEnv("HX_TEST_REG_ROOT", "/srv/hx");
  auto key = store_.Create(Mine("SOFTWARE\\Hx\\DefaultCfg"));
  HX_ASSERT_OK(key);
  // The reference is in lower case and the variable in upper case, so the expansion also has to
  // ignore case.
  HX_ASSERT_OK(key->Write("docs", RegistryValue::ExpandString("%hx_test_reg_root%\\docs")));
  HX_ASSERT_OK(key->WriteString("home", "${HOME}\\docs"));
  EXPECT_THAT(key->ReadString("docs"), IsOkAndHolds("%hx_test_reg_root%\\docs"));
  EXPECT_THAT(key->ReadExpanded("docs"), IsOkAndHolds("/srv/hx\\docs"));
  EXPECT_THAT(key->ReadExpanded("home"), IsOkAndHolds("${HOME}\\docs"));
  hx::os::testing::SetEnv("HX_TEST_REG_ROOT", nullptr);
}

TEST(ExpandEnvironmentReferencesTest, ExpandsKnownNamesAndLeavesTheRest) {
  const std::map<std::string, std::string, std::less<>> env = {{"A", "va"}, {"B", "vb"}};
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // A percent sign without a partner, an empty name and an unknown name stay as written. In "50%
  // of %A%" the text " of " is looked up as a name and not found, and the sign that closed it then
  // opens %A%.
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
  auto key = store_.Create(Mine("SOFTWARE\\Hx\\JavaSoft\\Java Development Kit"));
  HX_ASSERT_OK(key);
  for (const char* name : {"17.0.2", "b", "A", "1.8", "C"}) HX_ASSERT_OK(key->CreateSubKey(name));
  HX_ASSERT_OK(key->CreateSubKey("a"));  // the same key as "A"
  // The order is by character with case folded, not by version: "1.8" precedes "17.0.2" because
  // '.' sorts before '7', and "b" falls between "A" and "C". Plain byte order would put "C" before
  // "b".
  EXPECT_THAT(key->SubKeyNames(), IsOkAndHolds(ElementsAre("1.8", "17.0.2", "A", "b", "C")));
  EXPECT_THAT(store_.SubKeyNames(Mine("SOFTWARE\\Hx\\JavaSoft"), RegistryView::k64),
              IsOkAndHolds(ElementsAre("Java Development Kit")));
  EXPECT_THAT(store_.SubKeyNames(Mine("SOFTWARE\\Hx\\JavaSoft"), RegistryView::k32),
              ErrorIs(hx::kNotFound));
}

TEST_F(RegistryStoreTest, DeleteTakesOneKeyAndTellsAnAbsentKeyApart) {
  const std::string vendor = Mine("SOFTWARE\\Hx\\Ericsson");
  const std::string erlsrv = vendor + "\\Erlang\\ErlSrv\\1.1\\RabbitMQ";
  HX_ASSERT_OK(store_.Create(erlsrv, RegistryView::k32));
  // Stays open across the deletes below, to show what a read through it gives once its key is
  // gone.
  auto leaf = store_.Open(erlsrv, RegistryAccess::kReadWrite, RegistryView::k32);
  HX_ASSERT_OK(leaf);
  HX_ASSERT_OK(leaf->WriteString("Machine", "x"));

  struct Row {
    std::string path;
    RegistryView view;
    std::error_code want;  // empty: success
  };
  // The order matters: the refused deletes run while the leaf still exists, then the leaf goes,
  // then the same delete finds nothing. The 1.1 key is refused because it still has a subkey.
  const Row rows[] = {
      {erlsrv, RegistryView::k64, hx::kNotFound},  // only the 32-bit view has it
      {vendor + "\\Erlang\\ErlSrv\\1.1", RegistryView::k32, hx::kPermissionDenied},
      {kMachineEnvironmentKey, RegistryView::k64, hx::kPermissionDenied},
      {"SYSTEM\\CurrentControlSet\\Services", RegistryView::k64, hx::kPermissionDenied},
      {erlsrv, RegistryView::k32, {}},
      {erlsrv, RegistryView::k32, hx::kNotFound},  // once gone
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto st = store_.DeleteKey(row.path, row.view);
    // A default-constructed error_code is false in a condition, which is how a row asks for
    // success.
    if (row.want) {
      EXPECT_THAT(st, ErrorIs(row.want));
    } else {
      HX_EXPECT_OK(st);
    }
  }
  EXPECT_THAT(leaf->Read("Machine"), ErrorIs(hx::kNotFound));  // the open key went with it
  EXPECT_THAT(store_.KeyExists(vendor + "\\Erlang\\ErlSrv\\1.1", RegistryView::k32),
              IsOkAndHolds(true));

  HX_ASSERT_OK(store_.DeleteTree(vendor, RegistryView::k32));
  EXPECT_THAT(store_.KeyExists(Mine("SOFTWARE\\WOW6432Node\\Hx\\Ericsson"), RegistryView::k64),
              IsOkAndHolds(false));
  EXPECT_THAT(store_.DeleteTree(vendor, RegistryView::k32), ErrorIs(hx::kNotFound));
}

TEST_F(RegistryStoreTest, AFreshStoreHasTheMachineKeysAndNothingElse) {
  // Nobody has created these keys. On Linux they have to come from the tree itself, as there is no
  // file to load yet.
  for (const char* path : {kMachineEnvironmentKey, "SOFTWARE",
                           "SYSTEM\\CurrentControlSet\\Services", "SOFTWARE\\WOW6432Node"}) {
    EXPECT_THAT(store_.KeyExists(path, RegistryView::k64), IsOkAndHolds(true)) << path;
  }
  EXPECT_THAT(store_.Open(Mine("SOFTWARE\\Hx"), RegistryAccess::kRead), ErrorIs(hx::kNotFound));
#ifndef _WIN32
  struct stat st {};
  EXPECT_NE(::stat(state_.Path().c_str(), &st), 0);  // reading made no folder
#endif
  // Writing a value does not bring its missing key into being.
  EXPECT_THAT(
      store_.WriteValue(Mine("SOFTWARE\\Hx"), RegistryView::k64, "x", RegistryValue::String("y")),
      ErrorIs(hx::kNotFound));
  // Mine keeps the empty component, so the store gets the doubled backslash and must refuse the
  // path rather than skip over it.
  EXPECT_THAT(store_.KeyExists(Mine("SOFTWARE\\\\Hx"), RegistryView::k64),
              ErrorIs(hx::kInvalidArgument));

  // Access belongs to the open key: the same write is refused through the read-only one and
  // accepted through the other, yet the read-only one then sees the new value.
  auto env = store_.Open(kMachineEnvironmentKey, RegistryAccess::kRead);
  HX_ASSERT_OK(env);
  EXPECT_THAT(env->WriteString(variable_, "C:\\Java"), ErrorIs(hx::kPermissionDenied));
  auto writable = store_.Open(kMachineEnvironmentKey, RegistryAccess::kReadWrite);
  HX_ASSERT_OK(writable);
  HX_ASSERT_OK(writable->WriteString(variable_, "C:\\Java"));
  EXPECT_THAT(env->ReadString(variable_), IsOkAndHolds("C:\\Java"));

#ifndef _WIN32
  ASSERT_EQ(::stat(state_.Path().c_str(), &st), 0);
  // The mask drops the file type bits. The folder and the file in it must be closed to group and
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((state_.Path() + "/registry.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

#ifndef _WIN32  // the registry of the state folder's file
TEST_F(RegistryStoreTest, ADamagedFileIsReportedAndNeverOverwritten) {
  HX_ASSERT_OK(store_.Create("SOFTWARE\\Hx"));
  { std::ofstream(state_.Path() + "/registry.json") << "{\"format\":1,\"root\":{\"name\""; }
  EXPECT_THAT(store_.KeyExists("SOFTWARE\\Hx", RegistryView::k64), ErrorIs(hx::kCorrupt));
  // A change has to load the tree before it can write, so the parse error ends it early and the
  // damaged text stays byte for byte.
  EXPECT_THAT(store_.CreateKey("SOFTWARE\\Other", RegistryView::k64), ErrorIs(hx::kCorrupt));
  std::ifstream in(state_.Path() + "/registry.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\"format\":1,\"root\":{\"name\"");
}
#endif

#ifndef _WIN32  // the tree of the state folder's file
TEST(RegistryTreeTest, ADwordIsReadOnlyFromAWhole32BitNumber) {
  // 4294967295 is 2^32 - 1, the largest value a REG_DWORD holds; one more must fail and not wrap
  // to 0. One bad number makes the whole parse fail, not just the read of that value.
  const struct {
    const char* data;
    bool reads;
  } kCases[] = {
      {"0", true},
      {"4294967295", true},
      {"4294967296", false},
      {"-1", false},
      {"1.5", false},
      {"\"16\"", false},
      {"23333333333333333333333333333", false},
  };
  for (const auto& c : kCases) {
    const std::string text =
        std::string("{\"format\":1,\"root\":{\"name\":\"\",\"values\":[{\"name\":") +
        "\"x\",\"type\":\"REG_DWORD\",\"data\":" + c.data + "}],\"keys\":[]}}";
    auto tree = RegistryTree::Parse(text);
    SCOPED_TRACE(c.data);
    if (c.reads) {
      HX_ASSERT_OK(tree);
      EXPECT_THAT(tree->Read({}, "x"), IsOkAndHolds(RegistryValue::Dword(std::stoul(c.data))));
    } else {
      EXPECT_THAT(tree, ErrorIs(hx::kCorrupt));
    }
  }
}
#endif

TEST_F(RegistryStoreTest, ConcurrentChangesAreAllKept) {
  auto key = store_.Create(Mine("SOFTWARE\\Hx\\Counters"));
  HX_ASSERT_OK(key);
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread 2 writes v2-0 to v2-14, and the four threads write 60 names in all. Statuses are
      // dropped here because a change lost to a failed write, or to two threads starting from the
      // same tree, shows up as a smaller count.
      for (int i = 0; i < kEach; ++i)
        (void)key->WriteString("v" + std::to_string(t) + "-" + std::to_string(i), "x");
    });
  }
  for (auto& t : threads) t.join();
  auto names = key->ValueNames();
  HX_ASSERT_OK(names);
  EXPECT_EQ(names->size(), static_cast<std::size_t>(kThreads * kEach));
}

// The same holds on Windows for a program without administrator rights; the Windows tests run
// as an administrator.
#ifndef _WIN32
TEST_F(RegistryStoreTest, WritesNeedAWritableStateFolder) {
  HX_ASSERT_OK(store_.Create("SOFTWARE\\Hx"));  // the folder exists, owner-only
  // The child runs as user 65534, who does not own the folder. The link /proc/self/exe is resolved
  // here in the parent, because read by setpriv it would name setpriv.
  auto child = DefaultProcessLauncher().Launch(
      {.program = "setpriv",
       .args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                std::filesystem::read_symlink("/proc/self/exe").string(),
                "--hx-test-child=registry-try-changes"}});
  HX_ASSERT_OK(child);
  std::string out;
  char buf[256];
  ssize_t n;
  // The output is read to its end before the wait, since a child blocked on a full pipe would
  // never exit.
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
  // The key was created in the 32-bit view, so in the stored tree it sits under WOW6432Node.
  EXPECT_TRUE(fake.Tree().Exists({"SOFTWARE", "WOW6432Node", "Hx"}));
  fake.SetReadOnly(true);
  EXPECT_THAT(key->WriteString("a", "2"), ErrorIs(hx::kPermissionDenied));
  EXPECT_THAT(fake.Open("SOFTWARE\\Hx", RegistryAccess::kReadWrite, RegistryView::k32),
              ErrorIs(hx::kPermissionDenied));
  EXPECT_THAT(key->ReadString("a"), IsOkAndHolds("1"));
  fake.SetReadOnly(false);
  // Holds for one call: the next read fails and the one after it gives the value again.
  fake.FailNext(hx::Error(hx::kIO, "disk gone"));
  EXPECT_THAT(key->ReadString("a"), ErrorIs(hx::kIO));
  EXPECT_THAT(key->ReadString("a"), IsOkAndHolds("1"));
}
#endif

}  // namespace
}  // namespace hx::os
