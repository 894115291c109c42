// os/change_notifier_inotify.cpp: the change notifier on Linux inotify, one watch per directory.
//
// The reader thread polls the inotify descriptor together with an eventfd that requests and
// Close write to. Requests (add, remove) wait in a list under the mutex and are answered by the
// reader; whatever is still waiting when the reader ends is answered with kClosed, so no caller
// is left waiting for an answer that never comes.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "os/change_notifier_reader.h"

namespace hx::os {
namespace {

// How long a move's first half waits for its second when the queue ran empty between them.
constexpr int kMovePairWaitMs = 20;
constexpr std::uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kFileMask = IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::size_t kReadBuffer = 65536;

std::string JoinNative(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

bool Below(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         path[dir.size()] == '/');
}

std::string CleanNative(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

class InotifyNotifier : public ReaderNotifier {
 public:
  InotifyNotifier(int fd, int wake, std::size_t capacity)
      : ReaderNotifier(capacity), fd_(fd), wake_(wake) {
    StartReader([this] { Run(); });
  }
  ~InotifyNotifier() override { (void)Close(); }

  std::vector<std::string> WatchList() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    if (closed_) return out;
    for (const auto& [wd, w] : watches_) {
      if (w.top) out.push_back(w.path);
    }
    return out;
  }

 private:
  struct Watch {
    std::string path;
    bool dir = true;
    bool recursive = false;
    bool top = false;  // added by a caller, not found below a recursive watch
  };

  std::string Clean(const std::string& path) const override { return CleanNative(path); }

  void Wake() override {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void Run() {
    std::vector<char> buf(kReadBuffer);
    while (!closing_.stop_requested()) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        SendError(hx::FromErrno(errno, "poll"));
        continue;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wake_, &v, sizeof v);
        ServeRequests();
      }
      if (fds[0].revents & POLLIN) ReadEvents(buf);
    }
    Shutdown();
  }

  hx::Status AddWatch(const std::string& path, const WatchOptions& options) override {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(hx::FromErrno(errno, "stat " + path));
    if (!S_ISDIR(st.st_mode)) {
      int wd = ::inotify_add_watch(fd_, path.c_str(), kFileMask);
      if (wd < 0) return std::unexpected(hx::FromErrno(errno, "inotify_add_watch " + path));
      std::lock_guard lock(mu_);
      watches_[wd] = Watch{.path = path, .dir = false, .recursive = false, .top = true};
      return {};
    }
    return AddDir(path, options.recursive, /*top=*/true, /*report=*/false);
  }

  // Watches `dir` (and with `recursive` every directory below it). With `report`, every entry
  // found below it is sent as created: it may have appeared before its directory was watched.
  hx::Status AddDir(const std::string& dir, bool recursive, bool top, bool report) {
    int wd = ::inotify_add_watch(fd_, dir.c_str(), kDirMask);
    if (wd < 0) return std::unexpected(hx::FromErrno(errno, "inotify_add_watch " + dir));
    {
      std::lock_guard lock(mu_);
      auto [it, fresh] = watches_.try_emplace(wd, Watch{.path = dir, .recursive = recursive, .top = top});
      if (!fresh) {
        // The same directory again, maybe under a new path after a rename: follow the new path.
        it->second.path = dir;
        it->second.recursive = it->second.recursive || recursive;
        it->second.top = it->second.top || top;
      }
    }
    if (!recursive) return {};
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      if (errno == ENOENT) return {};
      return std::unexpected(hx::FromErrno(errno, "opendir " + dir));
    }
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string full = JoinNative(dir, name);
      bool isDir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st{};
        isDir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      entries.emplace_back(std::move(full), isDir);
    }
    ::closedir(d);
    for (auto& [full, isDir] : entries) {
      if (report) SendEvent(full, ChangeOp::kCreate, {});
      if (!isDir) continue;
      auto st = AddDir(full, true, false, report);
      // A directory that went meanwhile, or that may not be read, is left out; a reached watch
      // limit is not.
      if (!st && !hx::is(st.error(), hx::kNotFound) && !hx::is(st.error(), hx::kPermissionDenied)) {
        return st;
      }
    }
    return {};
  }

  hx::Status RemoveWatch(const std::string& path, const WatchOptions& options) override {
    std::vector<int> drop;
    {
      std::lock_guard lock(mu_);
      auto it = FindLocked(path);
      if (it == watches_.end()) {
        return hx::Fail(hx::kNotFound, "vantrel: can't remove non-existent watch: " + path);
      }
      if (options.recursive && !it->second.recursive) {
        return hx::Fail(hx::kInvalidArgument,
                        "can't use /... with non-recursive watch \"" + path + "\"");
      }
      for (const auto& [wd, w] : watches_) {
        if (wd == it->first || (options.recursive && Below(w.path, path))) drop.push_back(wd);
      }
      for (int wd : drop) watches_.erase(wd);
    }
    for (int wd : drop) ::inotify_rm_watch(fd_, wd);
    return {};
  }

  std::unordered_map<int, Watch>::iterator FindLocked(const std::string& path) {
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
      if (it->second.path == path) return it;
    }
    return watches_.end();
  }

  // A rename queues its two halves one after the other within one system call, so a read can
  // end between them. A move whose second half has not come when the queue is empty gets one
  // short wait for it before it counts as a move out of the watched trees.
  void ReadEvents(std::vector<char>& buf) {
    bool waitedForPair = false;
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      const int err = n < 0 ? errno : 0;
      if (err == EINTR) continue;
      if (err == EAGAIN && !moves_.empty() && !waitedForPair) {
        waitedForPair = true;
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, kMovePairWaitMs) > 0) continue;
      }
      if (n <= 0) {
        if (n < 0 && err != EAGAIN) SendError(hx::FromErrno(err, "read inotify"));
        break;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        Decode(*ev);
      }
    }
    DropUnpairedMoves();
  }

  void Decode(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      SendError(hx::Error(hx::kOverflow, "vantrel: queue or buffer overflow"));
      return;
    }
    Watch w;
    {
      std::lock_guard lock(mu_);
      auto it = watches_.find(ev.wd);
      if (it == watches_.end()) return;
      if (ev.mask & IN_IGNORED) {
        watches_.erase(it);
        return;
      }
      w = it->second;
    }
    std::string full = ev.len > 0 ? JoinNative(w.path, ev.name) : w.path;
    const bool isDir = (ev.mask & IN_ISDIR) != 0;
    if (!w.dir) {
      if (ev.mask & IN_MODIFY) SendEvent(full, ChangeOp::kWrite, {});
      if (ev.mask & IN_DELETE_SELF) SendEvent(full, ChangeOp::kRemove, {});
      if (ev.mask & IN_MOVE_SELF) SendEvent(full, ChangeOp::kRename, {});
      return;
    }
    if (ev.mask & IN_CREATE) {
      SendEvent(full, ChangeOp::kCreate, {});
      if (isDir && w.recursive) WatchNewDir(full, /*report=*/true);
    }
    if (ev.mask & IN_MODIFY) SendEvent(full, ChangeOp::kWrite, {});
    if (ev.mask & IN_DELETE) SendEvent(full, ChangeOp::kRemove, {});
    if (ev.mask & IN_MOVED_FROM) {
      SendEvent(full, ChangeOp::kRename, {});
      moves_[ev.cookie] = Move{full, isDir};
    }
    if (ev.mask & IN_MOVED_TO) {
      std::string from;
      bool fromDir = false;
      if (auto m = moves_.find(ev.cookie); m != moves_.end()) {
        from = m->second.from;
        fromDir = m->second.dir;
        moves_.erase(m);
      }
      if (isDir && fromDir) {
        RewritePaths(from, full);
        if (!w.recursive) UnwatchBelow(full);
      } else if (isDir && w.recursive) {
        WatchNewDir(full, /*report=*/false);
      }
      SendEvent(full, ChangeOp::kCreate, from);
    }
    // A watched directory that went is reported once, by its own watch only where no watch
    // above it reports the name.
    if (w.top && (ev.mask & IN_DELETE_SELF)) SendEvent(w.path, ChangeOp::kRemove, {});
  }

  void WatchNewDir(const std::string& dir, bool report) {
    auto st = AddDir(dir, true, false, report);
    if (!st && !hx::is(st.error(), hx::kNotFound)) SendError(st.error());
  }

  // The watches at and below `from` follow their directory to `to`.
  void RewritePaths(const std::string& from, const std::string& to) {
    std::lock_guard lock(mu_);
    for (auto& [wd, w] : watches_) {
      if (Below(w.path, from)) w.path = to + w.path.substr(from.size());
    }
  }

  void UnwatchBelow(const std::string& dir) {
    std::vector<int> drop;
    {
      std::lock_guard lock(mu_);
      for (const auto& [wd, w] : watches_) {
        if (!w.top && Below(w.path, dir)) drop.push_back(wd);
      }
      for (int wd : drop) watches_.erase(wd);
    }
    for (int wd : drop) ::inotify_rm_watch(fd_, wd);
  }

  // A directory moved out of the watched trees: its watches would report under a stale path.
  void DropUnpairedMoves() {
    for (const auto& [cookie, m] : moves_) {
      if (m.dir) UnwatchBelow(m.from);
    }
    moves_.clear();
  }

  // Waits until the event is queued; dropped when a Close is pending.
  void SendEvent(const std::string& name, std::uint32_t op, const std::string& from) {
    Send(ChangeEvent{.Name = name, .Op = {op}, .renamedFrom = from});
  }

  void Shutdown() {
    std::vector<int> wds;
    {
      std::lock_guard lock(mu_);
      for (const auto& [wd, w] : watches_) wds.push_back(wd);
      watches_.clear();
    }
    for (int wd : wds) ::inotify_rm_watch(fd_, wd);
    if (::close(fd_) != 0) closeResult_ = std::unexpected(hx::FromErrno(errno, "close"));
    ::close(wake_);
    FinishReader();
  }

  struct Move {
    std::string from;
    bool dir = false;
  };

  const int fd_;
  const int wake_;

  // Guarded by mu_; the reader alone changes it.
  std::unordered_map<int, Watch> watches_;

  std::unordered_map<std::uint32_t, Move> moves_;  // reader only
};

}  // namespace

hx::Result<std::unique_ptr<ChangeNotifier>> NewBufferedChangeNotifier(std::size_t capacity) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return std::unexpected(hx::FromErrno(errno, "inotify_init1"));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(hx::FromErrno(err, "eventfd"));
  }
  return std::unique_ptr<ChangeNotifier>(new InotifyNotifier(fd, wake, capacity));
}

}  // namespace hx::os
