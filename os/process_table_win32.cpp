// os/process_table_win32.cpp: the machine's processes from a Toolhelp32 snapshot, ended with
// TerminateProcess. The image name is the snapshot's executable file name.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>

#include "os/process_table.h"
#include "os/win32_util.h"

namespace hx::os {
namespace {

class Win32ProcessTable final : public ProcessTable {
 public:
  hx::Result<std::vector<ProcessEntry>> Snapshot() override {
    win32::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return std::unexpected(win32::LastError("process snapshot"));
    std::vector<ProcessEntry> out;
    PROCESSENTRY32W e{};
    // Process32FirstW fails unless the structure's size is filled in first.
    e.dwSize = sizeof e;
    for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e)) {
      if (e.th32ProcessID == 0) continue;  // the idle process runs no program
      out.push_back({static_cast<int>(e.th32ProcessID), win32::Utf8(e.szExeFile)});
    }
    // Toolhelp promises no order, so the entries are sorted to come out by ascending pid.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return out;
  }

  hx::Status Kill(int pid) override {
    if (pid < 1) return hx::Fail(hx::kInvalidArgument, "kill " + std::to_string(pid) + ": no such id");
    // SYNCHRONIZE is there for the waits below; the right to terminate alone does not allow them.
    HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) {
      const DWORD err = ::GetLastError();
      const std::string what = "kill " + std::to_string(pid);
      // OpenProcess answers an id that no process has with this code, so it is turned into
      // kNotFound here rather than passed on as a parameter error.
      if (err == ERROR_INVALID_PARAMETER) return hx::Fail(hx::kNotFound, what + ": no such process");
      return std::unexpected(win32::FromWin32(err, what));
    }
    win32::Handle process(h);
    // A process object outlives its process while a handle to it is open, so OpenProcess can
    // succeed on an ended one. The zero timeout only polls.
    if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0) return {};  // ended already
    // The process may end between the poll above and this call, which then fails; the second poll
    // counts that case as success.
    if (!::TerminateProcess(h, 1) && ::WaitForSingleObject(h, 0) != WAIT_OBJECT_0) {
      return std::unexpected(win32::LastError("kill " + std::to_string(pid)));
    }
    return {};
  }
};

}  // namespace

ProcessTable& DefaultProcessTable() {
  static Win32ProcessTable table;
  return table;
}

}  // namespace hx::os
