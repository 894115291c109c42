// hx-setup-tui.exe on a pseudo console of the test's own, as in a console window: its screen read
// from the console's output (the text between its escape sequences), keys written to the
// console's input as a terminal sends them.
// Pseudo consoles came with Windows 10 1809.
#define NTDDI_VERSION 0x0A000006
#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "os/testing/temp_dir.h"
#include "os/win32_util.h"

namespace hx::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a terminal would show of `vt`, as a flat text: escape sequences (CSI, OSC and the
// two-byte ones) left out, so that the words the program wrote stand together.
std::string WithoutEscapes(const std::string& vt) {
  std::string text;
  for (std::size_t i = 0; i < vt.size(); ++i) {
    if (vt[i] != '\x1b') {
      text += vt[i];
      continue;
    }
    if (i + 1 >= vt.size()) break;
    const char kind = vt[++i];
    if (kind == '[') {
      while (++i < vt.size() && (vt[i] < 0x40 || vt[i] > 0x7e)) {
      }
    } else if (kind == ']') {
      while (++i < vt.size() && vt[i] != '\a' && !(vt[i] == '\\' && vt[i - 1] == '\x1b')) {
      }
    }
  }
  return text;
}

// One program on a pseudo console: its output gathered by a thread of the console's own.
class PseudoConsole {
 public:
  ~PseudoConsole() {
    if (process_ != nullptr) {
      if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) ::TerminateProcess(process_, 9);
      ::CloseHandle(process_);
    }
    if (console_ != nullptr) ::ClosePseudoConsole(console_);
    if (input_ != nullptr) ::CloseHandle(input_);
    if (reader_.joinable()) reader_.join();
    if (output_ != nullptr) ::CloseHandle(output_);
  }

  // Starts `command_line` on a console of 100 columns and 40 rows.
  bool Start(const std::wstring& command_line) {
    HANDLE console_in = nullptr, console_out = nullptr;
    if (!::CreatePipe(&console_in, &input_, nullptr, 0) ||
        !::CreatePipe(&output_, &console_out, nullptr, 0))
      return false;
    const HRESULT made = ::CreatePseudoConsole({100, 40}, console_in, console_out, 0, &console_);
    ::CloseHandle(console_in);
    ::CloseHandle(console_out);
    if (FAILED(made)) return false;
    reader_ = std::thread([this] { Read(); });

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string attributes(size, '\0');
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console_,
                                     sizeof console_, nullptr, nullptr))
      return false;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = list;
    PROCESS_INFORMATION info{};
    std::wstring line = command_line;
    const bool started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                                          EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                          &startup.StartupInfo, &info) != 0;
    ::DeleteProcThreadAttributeList(list);
    if (!started) return false;
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
    return true;
  }

  void Keys(const std::string& keys) {
    DWORD written = 0;
    ::WriteFile(input_, keys.data(), static_cast<DWORD>(keys.size()), &written, nullptr);
  }

  // Waits until `text` has been shown since the last wait that found its text; false when it has
  // not within 30 s.
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    const bool found = changed_.wait_for(lock, 30s, [&] {
      return WithoutEscapes(vt_).find(text, seen_) != std::string::npos;
    });
    if (found) seen_ = WithoutEscapes(vt_).find(text, seen_) + text.size();
    return found;
  }

  std::string Shown() {
    std::lock_guard lock(mu_);
    return WithoutEscapes(vt_);
  }

  // The exit code once the program has ended, within 30 s; -1 otherwise.
  int ExitCode() {
    DWORD code = 0;
    if (::WaitForSingleObject(process_, 30'000) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(process_, &code))
      return -1;
    return static_cast<int>(code);
  }

 private:
  void Read() {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(output_, buf, sizeof buf, &n, nullptr) && n > 0) {
      std::lock_guard lock(mu_);
      vt_.append(buf, n);
      changed_.notify_all();
    }
  }

  HPCON console_ = nullptr;
  HANDLE input_ = nullptr, output_ = nullptr, process_ = nullptr;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string vt_;
  std::size_t seen_ = 0;
};

class SetupTuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(os::win32::Wide(dir_.path()));
    fs::create_directories(root_ / "async");
    config_ = root_ / "setup-config.yaml";
    std::ofstream(config_) << "harbex:\n  root: '" << os::win32::Utf8((root_ / "htdocs").wstring())
                           << "'\nasync:\n  root: '"
                           << os::win32::Utf8((root_ / "async").wstring()) << "'\nnssm: '"
                           << os::win32::Utf8((root_ / "nssm.exe").wstring()) << "'\n";
  }

  void Start() {
    ASSERT_TRUE(console_.Start(L"\"" + os::win32::Wide(HX_SETUP_TUI_PROGRAM) + L"\" -config \"" +
                               config_.wstring() + L"\""));
  }

  os::testing::TempDir dir_{"hx-setup-tui"};
  fs::path root_, config_;
  PseudoConsole console_;
};

// The program's keys (arrows, Enter, Escape) do not reach its menus on wine 8.0's pseudo console;
// Ctrl+C, which the console turns into a console event, does.
TEST_F(SetupTuiTest, ShowsTheServiceMenuAndCtrlCEndsWithZero) {
  Start();
  ASSERT_TRUE(console_.WaitFor("HX Setup Helper - v0.0.1-")) << console_.Shown();
  ASSERT_TRUE(console_.WaitFor("Use arrow keys to navigate, enter to select.")) << console_.Shown();
  ASSERT_TRUE(console_.WaitFor("Choose the service")) << console_.Shown();
  ASSERT_TRUE(console_.WaitFor("> Async")) << console_.Shown();
  ASSERT_TRUE(console_.WaitFor("Exit")) << console_.Shown();
  console_.Keys("\x03");
  EXPECT_EQ(console_.ExitCode(), 0) << console_.Shown();
}

}  // namespace
}  // namespace hx::setup
