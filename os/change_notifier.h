// os/change_notifier.h: reports changes below watched directories as a stream of events.
//
// A ChangeNotifier turns the system's change notifications of watched directories (and of whole
// trees below them) into ChangeEvents on a bounded queue, Events(), and reports its own failures
// on a second queue, Errors(). One reader thread owns the system's notification handle: it only
// reads, decodes and hands over, and it serves the Add and Remove requests other threads hand to
// it. When nobody takes from Events() the reader waits; the kernel's own buffer then fills, and
// its overflow arrives on Errors() as kOverflow ("vantrel: queue or buffer overflow"): changes
// were lost and whatever depends on them must be read again. An overflow is never dropped
// silently.
//
// Events (full native paths):
//   an entry created, or moved in from outside   CREATE
//   an entry's content written                   WRITE
//   an entry removed                             REMOVE
//   the old name of a rename                     RENAME, at once
//   the new name of a rename                     CREATE, `renamedFrom` = the old full path when
//                                                the old name was seen (paired by the system's
//                                                rename cookie)
//   a watched directory itself removed           REMOVE of that directory; its watch goes
// Below a renamed directory the watches keep following it under its new path. A directory
// created inside a recursive watch is watched at once, and what it holds by then is reported as
// created (a repeat of an event already sent is possible; callers re-read what they are told).
//
// Errors: Add fails with kNotFound / kPermissionDenied for a missing or unreadable path,
// kLimitReached when the system's watch limit is reached, kClosed after Close ("vantrel: watcher
// already closed"), also for a request still waiting when Close ran.
//
// Thread-safety: Add, AddWith, Remove, Close and WatchList may be called from any thread; any
// number of threads may take from Events() and Errors(). After Close both queues end closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/queue/queue.h"

namespace hx::os {

// A set of operation bits.
struct ChangeOp {
  static constexpr std::uint32_t kCreate = 0x1;
  static constexpr std::uint32_t kWrite = 0x2;
  static constexpr std::uint32_t kRemove = 0x4;
  static constexpr std::uint32_t kRename = 0x8;
  static constexpr std::uint32_t kChmod = 0x10;
  static constexpr std::uint32_t kOpen = 0x20;
  static constexpr std::uint32_t kRead = 0x40;
  static constexpr std::uint32_t kCloseWrite = 0x80;
  static constexpr std::uint32_t kCloseRead = 0x100;

  std::uint32_t bits = 0;

  // True when any of `mask` is set.
  bool Has(std::uint32_t mask) const { return (bits & mask) != 0; }
  // The texts of the set bits ("CREATE|WRITE"), "[no events]" when none is set.
  std::string String() const;
  friend bool operator==(const ChangeOp&, const ChangeOp&) = default;
};

struct ChangeEvent {
  std::string Name;         // full path
  ChangeOp Op;
  std::string renamedFrom;  // the new name of a rename: the old full path; otherwise empty

  bool Has(std::uint32_t mask) const { return Op.Has(mask); }
  // The op text left-aligned in 13 characters, a blank and the quoted name; with a former path,
  // " ← " and the quoted former path.
  std::string String() const;
};

// What an AddWith may change. The defaults are what Add uses.
struct WatchOptions {
  std::uint32_t ops = ChangeOp::kCreate | ChangeOp::kWrite | ChangeOp::kRemove |
                      ChangeOp::kRename | ChangeOp::kChmod;
  // The whole tree below the directory is watched.
  bool recursive = false;
};

class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;
  // Watches a directory (its entries' changes) or a single file. Waits until the reader has
  // armed the watch; a second Add of the same directory merges into the first watch.
  virtual hx::Status Add(const std::string& path) { return AddWith(path, WatchOptions{}); }
  virtual hx::Status AddWith(const std::string& path, const WatchOptions& options) = 0;
  // Stops watching `path` (with `recursive`, its whole watched tree). kNotFound ("vantrel: can't
  // remove non-existent watch: <path>") when it is not watched. Success once closed.
  virtual hx::Status Remove(const std::string& path, bool recursive = false) = 0;
  // Ends the reader, drops every watch and closes both queues; the result of releasing the
  // system's handle. A second Close does nothing.
  virtual hx::Status Close() = 0;
  // The watched paths; empty once closed.
  virtual std::vector<std::string> WatchList() = 0;

  virtual hx::Queue<ChangeEvent>& Events() = 0;
  virtual hx::Queue<hx::Error>& Errors() = 0;
};

// The system's notifier with an event queue of `capacity` events (0 is taken as 1); fails when
// the system refuses a notification handle (kLimitReached when its limit is reached).
hx::Result<std::unique_ptr<ChangeNotifier>> NewBufferedChangeNotifier(std::size_t capacity);

#ifdef _WIN32
// Sees each completed read of a watch before the notifier handles it, and may change its outcome:
// `error` is the system's error number of the completion (0 for success), `bytes` what it
// delivered. Called on the reader thread.
using CompletionHook = std::function<void(std::uint32_t& error, std::uint32_t& bytes)>;
// The system's notifier with `hook` on its completions, for tests that inject a failure into
// the real notifier.
hx::Result<std::unique_ptr<ChangeNotifier>> NewChangeNotifierWithHook(std::size_t capacity,
                                                                      CompletionHook hook);
#endif

}  // namespace hx::os
