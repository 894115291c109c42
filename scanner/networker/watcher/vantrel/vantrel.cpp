/*
 * Translates between the scanner's Windows-form paths and the native form of the system's
 * notifier. Paths going in are cleaned, stripped of the tree mark and converted; names coming out
 * are converted back.
 */
#include "scanner/networker/watcher/vantrel/vantrel.h"

#include "pkg/winpath/winpath.h"

namespace hx::scanner::vantrel {

std::pair<std::string, bool> recursivePath(const std::string& path) {
  // Cleaned first, so that doubled or forward slashes before the mark do not hide it from Base.
  std::string p = hx::winpath::Clean(path);
  if (hx::winpath::Base(p) == "...") return {hx::winpath::Dir(p), true};
  return {p, false};
}

std::string EventPath(const Event& ev) { return hx::winpath::FromNative(ev.Name); }

hx::Status Watcher::AddWith(const std::string& path, Options options) {
  auto [p, recursive] = recursivePath(path);
  // The mark can switch recursion on but never off: a caller's own recursive option stays set.
  options.recursive = options.recursive || recursive;
  return notifier_->AddWith(hx::winpath::ToNative(p), options);
}

hx::Status Watcher::Remove(const std::string& path) {
  auto [p, recursive] = recursivePath(path);
  // The mark is passed on as a flag, so a tree watch is removed with the same kind of path it was
  // added with.
  return notifier_->Remove(hx::winpath::ToNative(p), recursive);
}

std::vector<std::string> Watcher::WatchList() {
  std::vector<std::string> out;
  for (const auto& p : notifier_->WatchList()) out.push_back(hx::winpath::FromNative(p));
  return out;
}

hx::Result<std::unique_ptr<Watcher>> NewBufferedWatcher(std::size_t capacity) {
  auto n = hx::os::NewBufferedChangeNotifier(capacity);
  if (!n) return std::unexpected(n.error());
  return std::make_unique<Watcher>(std::move(*n));
}

}  // namespace hx::scanner::vantrel
