// scanner/networker/watcher/vantrel/vantrel.h: change notifications of a share, in the scanner's
// Windows-form paths.
//
// A Watcher wraps the system's change notifier (os/change_notifier.h). Paths given to it are in
// Windows form ("\" separators); a path whose last element is "..." watches the directory before
// it and its whole tree. Events() and Errors() are the notifier's own queues; event names come
// back in Windows form through EventPath.
//
//   auto w = vantrel::NewBufferedWatcher(250000);
//   (*w)->Add(winpath::Join(root, "..."));
//   while (auto ev = (*w)->Events().Receive(stop)) Handle(vantrel::EventPath(*ev));
//
// Thread-safety: as the notifier's (any thread).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "os/change_notifier.h"
#include "pkg/errors/error.h"

namespace hx::scanner::vantrel {

using Event = hx::os::ChangeEvent;
using Op = hx::os::ChangeOp;
using Options = hx::os::WatchOptions;

// The cleaned path, and whether it carried the tree mark "..." as its last element (then the
// path is the directory before it).
std::pair<std::string, bool> recursivePath(const std::string& path);

// The event's name in Windows form.
std::string EventPath(const Event& ev);

class Watcher {
 public:
  explicit Watcher(std::unique_ptr<hx::os::ChangeNotifier> notifier)
      : notifier_(std::move(notifier)) {}

  hx::Status Add(const std::string& path) { return AddWith(path, Options{}); }
  hx::Status AddWith(const std::string& path, Options options);
  hx::Status Remove(const std::string& path);
  hx::Status Close() { return notifier_->Close(); }
  // Watched paths in Windows form.
  std::vector<std::string> WatchList();

  hx::Queue<Event>& Events() { return notifier_->Events(); }
  hx::Queue<hx::Error>& Errors() { return notifier_->Errors(); }

 private:
  std::unique_ptr<hx::os::ChangeNotifier> notifier_;
};

// A watcher whose event queue holds `capacity` events.
hx::Result<std::unique_ptr<Watcher>> NewBufferedWatcher(std::size_t capacity);

}  // namespace hx::scanner::vantrel
