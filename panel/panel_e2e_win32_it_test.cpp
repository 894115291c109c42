// The built 32-bit hxpanel.exe under wine, on the wine session's display: started from a laid-out
// install root, its first status pass shows the services wine's service manager has and has not,
// one row's Start and Stop change a real service's state, and it ends when its window closes,
// leaving its log. The services' programs are copies of hx-test-standin.
#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "os/process_launcher.h"
#include "os/service_registry.h"
#include "os/testing/temp_dir.h"
#include "os/win32_util.h"
#include "panel/component_rows.h"
#include "pkg/testenv/testenv.h"

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hx::os::ServiceState;
using hx::os::win32::Utf8;
using hx::os::win32::Wide;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct Window {
  HWND handle = nullptr;
  RECT rect{};
  std::string cls, text;
  int id = 0;
};

std::string Text(HWND window) {
  wchar_t buf[512];
  const int n = ::GetWindowTextW(window, buf, 512);
  return Utf8(std::wstring(buf, n > 0 ? n : 0));
}

BOOL CALLBACK AddChild(HWND w, LPARAM list) {
  Window c;
  c.handle = w;
  ::GetWindowRect(w, &c.rect);
  wchar_t cls[64];
  c.cls = Utf8(std::wstring(cls, ::GetClassNameW(w, cls, 64)));
  c.text = Text(w);
  c.id = ::GetDlgCtrlID(w);
  reinterpret_cast<std::vector<Window>*>(list)->push_back(c);
  return TRUE;
}

// Every window below `top`, with its place on the screen.
std::vector<Window> Children(HWND top) {
  std::vector<Window> out;
  ::EnumChildWindows(top, AddChild, reinterpret_cast<LPARAM>(&out));
  return out;
}

struct Search {
  DWORD pid;
  HWND found = nullptr;
};

BOOL CALLBACK MatchPanel(HWND w, LPARAM s) {
  auto* search = reinterpret_cast<Search*>(s);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(w, &owner);
  if (owner != search->pid || Text(w) != "Harbex Control Panel") return TRUE;
  search->found = w;
  return FALSE;
}

// The panel's window: the top-level window of process `pid` titled "Harbex Control Panel".
HWND PanelWindow(DWORD pid) {
  Search search{pid};
  ::EnumWindows(MatchPanel, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// One row as the panel shows it: its status text (the static text on the Start button's line,
// nearest to its left) and its buttons.
struct RowView {
  std::string status;
  HWND start = nullptr, stop = nullptr;
};

RowView ViewOf(HWND panel, RowKey key) {
  RowView view;
  const std::vector<Window> all = Children(panel);
  const Window* start = nullptr;
  for (const Window& w : all) {
    if (w.id == RowOf(key).start_id) start = &w;
    if (w.id == RowOf(key).start_id) view.start = w.handle;
    if (w.id == RowOf(key).stop_id) view.stop = w.handle;
  }
  if (start == nullptr) return view;
  const LONG line = (start->rect.top + start->rect.bottom) / 2;
  LONG nearest = LONG_MIN;
  for (const Window& w : all) {
    if (w.cls != "Static" || w.rect.right > start->rect.left) continue;
    if (line < w.rect.top - 8 || line > w.rect.bottom + 8 || w.rect.right <= nearest) continue;
    nearest = w.rect.right;
    view.status = w.text;
  }
  return view;
}

std::string Describe(const RowView& v) {
  return "\"" + v.status + "\" start " + (::IsWindowEnabled(v.start) ? "on" : "off") + ", stop " +
         (::IsWindowEnabled(v.stop) ? "on" : "off");
}

class PanelE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HX_REQUIRE_SERVER(display, "HX_TEST_DISPLAY");
    root_ = fs::path(Wide(dir_.path())) / "install root";
    for (const char* folder : {"HarbexHelper", "etcd", "htdocs\\public", "apache\\conf\\extra"})
      fs::create_directories(root_ / folder);
    fs::copy_file(Wide(HX_PANEL_PROGRAM), root_ / "hxpanel.exe");
    std::ofstream(root_ / "htdocs\\public\\manifest.xml") << "<m><Version>23.1.0</Version></m>";
    std::ofstream(root_ / "apache\\conf\\httpd.conf") << "Listen 8080\n";
    for (const char* program : {"HarbexHelper\\hxntfs.exe", "etcd\\etcd.exe"})
      fs::copy_file(Wide(HX_STANDIN_PROGRAM), root_ / program);
    RemoveServices(/*left_over=*/true);
    ASSERT_TRUE(services_.Create({.name = "hxntfs",
                                  .display_name = "Harbex Helper",
                                  .command_line = Quoted("HarbexHelper\\hxntfs.exe")}));
    ASSERT_TRUE(services_.Create(
        {.name = "hxetcd", .display_name = "etcd", .command_line = Quoted("etcd\\etcd.exe")}));
    ASSERT_TRUE(services_.Start("hxetcd"));
  }
  void TearDown() override {
    if (child_) (*child_)->Kill();
    RemoveServices(/*left_over=*/false);
  }

  std::string Quoted(const std::string& relative) const {
    return "\"" + Utf8((root_ / relative).wstring()) + "\"";
  }
  ServiceState State(const std::string& name) {
    return services_.State(name).value_or(ServiceState::kStopped);
  }
  // Stops and deletes the test's services; before the test (`left_over`), a registration found is
  // one that an ended run left behind, and the test says so.
  void RemoveServices(bool left_over) {
    for (const char* name : {"hxntfs", "hxetcd"}) {
      if (!services_.Exists(name).value_or(false)) continue;
      if (left_over)
        std::cout << "removing the registration of " << name << " that an ended run left behind\n";
      (void)services_.Stop(name);
      WaitUntil([&] { return State(name) == ServiceState::kStopped; }, 20s);
      (void)services_.Delete(name);
      WaitUntil([&] { return !services_.Exists(name).value_or(false); }, 20s);
    }
  }

  hx::os::testing::TempDir dir_{"hx-panel-e2e"};
  fs::path root_;
  hx::os::ServiceRegistry& services_ = hx::os::DefaultServiceRegistry();
  std::optional<std::unique_ptr<hx::os::ChildProcess>> child_;
};

TEST_F(PanelE2eTest, FirstPassStartStopAndClose) {
  // Started from another folder, as from a shortcut.
  hx::os::LaunchOptions options;
  options.program = Utf8((root_ / "hxpanel.exe").wstring());
  options.working_folder = dir_.path();
  options.capture_stdout = options.capture_stderr = false;
  auto launched = hx::os::DefaultProcessLauncher().Launch(options);
  ASSERT_TRUE(launched) << launched.error().message();
  child_ = std::move(*launched);
  const DWORD pid = static_cast<DWORD>((**child_).Pid());

  HWND panel = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (panel = PanelWindow(pid)) != nullptr; }, 30s))
      << "no window \"Harbex Control Panel\"";
  // The first pass comes 7 s after the window; the message queue's row is its last.
  ASSERT_TRUE(WaitUntil([&] { return ViewOf(panel, RowKey::MessageQueue).status == "Not Found"; },
                        40s))
      << "the message queue's row: " << Describe(ViewOf(panel, RowKey::MessageQueue));
  const struct {
    RowKey row;
    const char* status;
    bool start, stop;
  } kFirstPass[] = {
      {RowKey::Etcd, "Running SVC", false, true},
      {RowKey::NtfsHelper, "Not Running", true, false},
      {RowKey::CronTask, "Not Found", false, false},
      {RowKey::MessageQueue, "Not Found", false, false},
  };
  for (const auto& c : kFirstPass) {
    const RowView view = ViewOf(panel, c.row);
    EXPECT_EQ(view.status, c.status) << RowOf(c.row).key_name;
    EXPECT_EQ(::IsWindowEnabled(view.start) != 0, c.start) << RowOf(c.row).key_name;
    EXPECT_EQ(::IsWindowEnabled(view.stop) != 0, c.stop) << RowOf(c.row).key_name;
  }

  // The Harbex Helper row's Start and Stop, clicked as the user would.
  ::PostMessageW(ViewOf(panel, RowKey::NtfsHelper).start, BM_CLICK, 0, 0);
  EXPECT_TRUE(WaitUntil([&] { return State("hxntfs") == ServiceState::kRunning; }, 60s));
  ASSERT_TRUE(WaitUntil([&] { return ::IsWindowEnabled(ViewOf(panel, RowKey::NtfsHelper).stop); },
                        30s))
      << Describe(ViewOf(panel, RowKey::NtfsHelper));
  EXPECT_EQ(ViewOf(panel, RowKey::NtfsHelper).status, "Running SVC");
  ::PostMessageW(ViewOf(panel, RowKey::NtfsHelper).stop, BM_CLICK, 0, 0);
  EXPECT_TRUE(WaitUntil([&] { return State("hxntfs") == ServiceState::kStopped; }, 60s));

  // Closing the window ends the program; the services it started keep their states.
  ::PostMessageW(panel, WM_CLOSE, 0, 0);
  EXPECT_TRUE((**child_).Wait());
  EXPECT_EQ((**child_).ExitCode(), 0);
  child_.reset();
  EXPECT_EQ(State("hxetcd"), ServiceState::kRunning);

  std::ifstream log(root_ / "hxpanel.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  const char* kBanner[] = {"I: ***********HXPANEL LOG STARTUP **********", "I: Running on OS : ",
                           "I: Running on OS Version : ", "I: Running on OS Arch : ",
                           "I: Running App Arch   : 32 bit", "I: Built on : ", "I: Host Name : "};
  ASSERT_GE(lines.size(), std::size(kBanner));
  for (std::size_t i = 0; i < std::size(kBanner); ++i)
    EXPECT_NE(lines[i].find(kBanner[i]), std::string::npos) << lines[i];
}

}  // namespace
}  // namespace Nelvor::Sync
