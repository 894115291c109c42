// os/change_notifier_win32.cpp: the change notifier on Windows, on overlapped
// ReadDirectoryChangesW reads completed through one I/O completion port.
//
// Each watched directory has one open handle and one read in flight; a recursive watch reads the
// whole tree below its directory with that one handle (the system follows new and renamed
// subfolders itself). A single watched file is a name on a watch of its folder. The reader
// thread owns every handle: it waits on the port, decodes each completion's records
// (os/win_records.h) into events and serves the Add and Remove requests other threads post to
// the port; whatever is still waiting when it ends is answered with kClosed.
//
// A read that completes with ERROR_NOTIFY_ENUM_DIR, or with no bytes, means the system's buffer
// overflowed: kOverflow on Errors(), and the read is issued again. A read that completes with
// ERROR_ACCESS_DENIED, or whose directory is being deleted, ends that watch with a REMOVE of the
// directory. ERROR_MORE_DATA decodes what the first 24 bytes hold, and the read is issued again.
// A cancelled read (ERROR_OPERATION_ABORTED) is passed over. Any other failure (a share whose
// connection dropped: ERROR_NETNAME_DELETED, ERROR_UNEXP_NET_ERR) goes to Errors(), so that the
// caller reconnects and catches up; the watch then waits unarmed until its directory is added
// again, which issues its read anew.
#include <windows.h>

#include <mutex>
#include <unordered_map>

#include "os/change_notifier_reader.h"
#include "os/win32_util.h"
#include "os/win_records.h"
#include "pkg/winpath/winpath.h"

namespace hx::os {
namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;  // the largest a network share accepts
constexpr ULONG_PTR kWakeKey = 0;
constexpr std::uint64_t kFileFlags = win::kModify | win::kDeleteSelf | win::kMoveSelf;
// What a completion with ERROR_MORE_DATA is taken to have delivered.
constexpr DWORD kMoreDataBytes = 24;

bool Below(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         (path[dir.size()] == '\\' || dir.back() == '\\'));
}

// One watched directory: its handle, its read in flight and its place in the decoder's table.
struct DirWatch {
  ULONG_PTR key = 0;
  win32::Handle dir;
  OVERLAPPED ov{};
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kReadBuffer);
  std::shared_ptr<win::Watch> w;
  bool top = false;     // the directory itself was added (not only files in it)
  bool armed = false;   // a read is in flight
  bool dying = false;   // removed: waits for its read's last completion
};

class Win32Notifier : public ReaderNotifier {
 public:
  Win32Notifier(HANDLE port, std::size_t capacity, CompletionHook hook)
      : ReaderNotifier(capacity), port_(port), hook_(std::move(hook)) {
    StartReader([this] { Run(); });
  }
  ~Win32Notifier() override { (void)Close(); }

  std::vector<std::string> WatchList() override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    return list_;
  }

 private:
  std::string Clean(const std::string& path) const override { return hx::winpath::Clean(path); }

  void Wake() override { ::PostQueuedCompletionStatus(port_.get(), 0, kWakeKey, nullptr); }

  void Run() {
    while (!closing_.stop_requested()) {
      DWORD n = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      const BOOL ok = ::GetQueuedCompletionStatus(port_.get(), &n, &key, &ov, INFINITE);
      const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
      if (ov == nullptr) {
        if (!ok) {
          SendError(win32::FromWin32(err, "GetQueuedCompletionStatus"));
          continue;
        }
        ServeRequests();
        continue;
      }
      auto it = watches_.find(key);
      if (it == watches_.end()) continue;
      DirWatch& d = *it->second;
      d.armed = false;
      if (d.dying) {
        watches_.erase(it);
        continue;
      }
      std::uint32_t error = err;
      std::uint32_t bytes = n;
      if (hook_) hook_(error, bytes);
      Complete(d, error, bytes);
    }
    Shutdown();
  }

  void Complete(DirWatch& d, DWORD err, DWORD n) {
    switch (err) {
      case ERROR_SUCCESS:
        if (n == 0 && DeletePending(d)) {
          Gone(d);
          return;
        }
        // No bytes is the other form of an overflow; the decoder reports it.
        Decode(d, n);
        break;
      case ERROR_MORE_DATA:
        Decode(d, kMoreDataBytes);
        break;
      case ERROR_NOTIFY_ENUM_DIR:
        SendError(hx::Error(hx::kOverflow, "vantrel: queue or buffer overflow"));
        break;
      case ERROR_OPERATION_ABORTED:  // a read cancelled: not issued again here
        return;
      case ERROR_ACCESS_DENIED:  // the directory went
        Gone(d);
        return;
      default:  // unarmed until its directory is added again
        SendError(win32::FromWin32(err, "GetQueuedCompletionPort"));
        return;
    }
    if (auto st = Arm(d); !st) {
      if (DeletePending(d) || hx::is(st.error(), hx::kPermissionDenied) ||
          hx::is(st.error(), hx::kNotFound)) {
        Gone(d);
      } else {
        SendError(st.error());
      }
    }
  }

  void Decode(DirWatch& d, DWORD n) {
    win::DecodeRecords(
        table_, *d.w, d.buf, n, [this](ChangeEvent ev) { Send(std::move(ev)); },
        [this](hx::Error e) { SendError(std::move(e)); });
    RefreshList();
  }

  static bool DeletePending(const DirWatch& d) {
    FILE_STANDARD_INFO info{};
    if (!::GetFileInformationByHandleEx(d.dir.get(), FileStandardInfo, &info, sizeof info)) return true;
    return info.DeletePending != FALSE;
  }

  // The watched directory went: its watch ends, and then it is reported once (whoever sees the
  // REMOVE no longer finds it in WatchList).
  void Gone(DirWatch& d) {
    const bool top = d.top;
    std::string path = d.w->path;
    Drop(d);  // may destroy d
    RefreshList();
    if (top) Send(ChangeEvent{.Name = std::move(path), .Op = {ChangeOp::kRemove}, .renamedFrom = {}});
  }

  hx::Status Arm(DirWatch& d) {
    d.ov = OVERLAPPED{};
    if (!::ReadDirectoryChangesW(d.dir.get(), d.buf.data(), static_cast<DWORD>(d.buf.size()), d.w->recurse,
                                 win::NotifyFilter(win::kAllEvents), nullptr, &d.ov, nullptr)) {
      return std::unexpected(win32::LastError("ReadDirectoryChangesW " + d.w->path));
    }
    d.armed = true;
    return {};
  }

  void Served() override { RefreshList(); }

  hx::Status AddWatch(const std::string& path, const WatchOptions& options) override {
    const DWORD attrs = ::GetFileAttributesW(win32::NativePath(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected(win32::LastError("watch " + path));
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      auto d = WatchDir(hx::winpath::Dir(path), false, false);
      if (!d) return std::unexpected(d.error());
      (*d)->w->names[std::string(hx::winpath::Base(path))] |= kFileFlags;
      return {};
    }
    auto d = WatchDir(path, options.recursive, true);
    if (!d) return std::unexpected(d.error());
    return {};
  }

  // The watch of `dir`, made or widened. A watch that must become recursive is replaced, since a
  // read in flight keeps the scope it was issued with.
  hx::Result<DirWatch*> WatchDir(const std::string& dir, bool recursive, bool top) {
    win32::Handle h(::CreateFileW(win32::NativePath(dir).c_str(), FILE_LIST_DIRECTORY,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!h) return std::unexpected(win32::LastError("watch " + dir));
    BY_HANDLE_FILE_INFORMATION bh;
    if (!::GetFileInformationByHandle(h.get(), &bh)) return std::unexpected(win32::LastError("watch " + dir));
    const std::uint64_t index = (std::uint64_t{bh.nFileIndexHigh} << 32) | bh.nFileIndexLow;

    DirWatch* old = nullptr;
    if (auto w = table_.Find(bh.dwVolumeSerialNumber, index)) {
      for (auto& [key, d] : watches_) {
        if (d->w == w && !d->dying) old = d.get();
      }
    }
    if (old != nullptr && (old->w->recurse || !recursive)) {
      // A watch left unarmed by a failed read is read again.
      if (!old->armed) {
        if (auto st = Arm(*old); !st) return std::unexpected(st.error());
      }
      old->top = old->top || top;
      old->w->path = dir;
      return old;
    }

    auto d = std::make_unique<DirWatch>();
    d->key = nextKey_++;
    d->dir = std::move(h);
    d->top = top;
    d->w = std::make_shared<win::Watch>();
    d->w->volume = bh.dwVolumeSerialNumber;
    d->w->index = index;
    d->w->recurse = recursive;
    d->w->path = dir;
    if (old != nullptr) {
      d->top = d->top || old->top;
      d->w->names = old->w->names;
    }
    d->w->mask = d->top ? win::kAllEvents : 0;
    if (::CreateIoCompletionPort(d->dir.get(), port_.get(), d->key, 0) == nullptr) {
      return std::unexpected(win32::LastError("watch " + dir));
    }
    if (auto st = Arm(*d); !st) return std::unexpected(st.error());
    if (old != nullptr) Drop(*old);
    table_.Insert(d->w);
    DirWatch* raw = d.get();
    watches_.emplace(d->key, std::move(d));
    return raw;
  }

  hx::Status RemoveWatch(const std::string& path, const WatchOptions& options) override {
    DirWatch* found = nullptr;
    DirWatch* fileDir = nullptr;
    for (auto& [key, d] : watches_) {
      if (d->dying) continue;
      if (d->top && d->w->path == path) found = d.get();
      if (d->w->path == hx::winpath::Dir(path) && d->w->names.contains(std::string(hx::winpath::Base(path)))) {
        fileDir = d.get();
      }
    }
    if (found == nullptr && fileDir != nullptr) {
      fileDir->w->names.erase(std::string(hx::winpath::Base(path)));
      if (!fileDir->top && fileDir->w->names.empty()) Drop(*fileDir);
      return {};
    }
    if (found == nullptr) {
      return hx::Fail(hx::kNotFound, "vantrel: can't remove non-existent watch: " + path);
    }
    if (options.recursive && !found->w->recurse) {
      return hx::Fail(hx::kInvalidArgument, "can't use /... with non-recursive watch \"" + path + "\"");
    }
    std::vector<DirWatch*> drop{found};
    if (options.recursive) {
      for (auto& [key, d] : watches_) {
        if (!d->dying && d.get() != found && Below(d->w->path, path)) drop.push_back(d.get());
      }
    }
    for (DirWatch* d : drop) {
      if (d->w->names.empty() || d == found) {
        Drop(*d);
      }
    }
    return {};
  }

  // Ends a watch: its read is cancelled and the watch goes once the read's completion arrives.
  void Drop(DirWatch& d) {
    if (d.dying) return;
    d.dying = true;
    if (auto w = table_.Find(d.w->volume, d.w->index); w == d.w) table_.Erase(*d.w);
    if (d.armed) {
      ::CancelIoEx(d.dir.get(), &d.ov);
    } else {
      watches_.erase(d.key);
    }
  }

  void RefreshList() {
    std::vector<std::string> list;
    for (const auto& [key, d] : watches_) {
      if (d->dying) continue;
      if (d->top) list.push_back(d->w->path);
      for (const auto& [name, flags] : d->w->names) list.push_back(hx::winpath::Join(d->w->path, name));
    }
    std::lock_guard lock(mu_);
    list_ = std::move(list);
  }

  void Shutdown() {
    {
      std::lock_guard lock(mu_);
      list_.clear();
    }
    // Every read in flight is cancelled and its completion awaited before its buffer goes.
    std::size_t inFlight = 0;
    for (auto& [key, d] : watches_) {
      if (d->armed) {
        ::CancelIoEx(d->dir.get(), &d->ov);
        ++inFlight;
      }
    }
    while (inFlight > 0) {
      DWORD n = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      const BOOL ok = ::GetQueuedCompletionStatus(port_.get(), &n, &key, &ov, 10000);
      if (ov != nullptr) {
        --inFlight;
      } else if (!ok && ::GetLastError() == WAIT_TIMEOUT) {
        // A read the system never completed: its buffer must outlive it.
        for (auto& [k, d] : watches_) {
          if (d->armed) (void)d.release();
        }
        break;
      }
    }
    watches_.clear();
    if (!::CloseHandle(port_.release())) closeResult_ = std::unexpected(win32::LastError("close"));
    FinishReader();
  }

  win32::Handle port_;
  const CompletionHook hook_;  // called by the reader only
  std::vector<std::string> list_;  // guarded by mu_

  // Reader only.
  std::unordered_map<ULONG_PTR, std::unique_ptr<DirWatch>> watches_;
  win::WatchTable table_;
  ULONG_PTR nextKey_ = kWakeKey + 1;
};

}  // namespace

hx::Result<std::unique_ptr<ChangeNotifier>> NewChangeNotifierWithHook(std::size_t capacity,
                                                                      CompletionHook hook) {
  HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port == nullptr) return std::unexpected(win32::LastError("CreateIoCompletionPort"));
  return std::unique_ptr<ChangeNotifier>(new Win32Notifier(port, capacity, std::move(hook)));
}

hx::Result<std::unique_ptr<ChangeNotifier>> NewBufferedChangeNotifier(std::size_t capacity) {
  return NewChangeNotifierWithHook(capacity, nullptr);
}

}  // namespace hx::os
