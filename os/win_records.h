// os/win_records.h: the decoding of Windows directory-change
// records and the table of directory watches, as portable code for a Win32 back end.
//
// A Win32 back end issues one directory-change read per watched directory; each completion
// delivers a buffer of FILE_NOTIFY_INFORMATION records (next-entry offset, action, name length in
// bytes, then the name in UTF-16). DecodeRecords turns one completion's records into events on
// the watch they belong to, with the table's paths rewritten when a watched directory got a new
// name. Nothing here calls the system, so the decoding is tested on scripted records.
//
// Thread-safety: a WatchTable is guarded by the caller (the back end's mutex); DecodeRecords
// runs on the reader only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "os/change_notifier.h"

namespace hx::os::win {

using Event = ChangeEvent;
using Op = ChangeOp;

// Flag bits of a watch's mask and of its single-file names.
inline constexpr std::uint64_t kModify = 0x2;
inline constexpr std::uint64_t kMovedFrom = 0x40;
inline constexpr std::uint64_t kMovedTo = 0x80;
inline constexpr std::uint64_t kCreate = 0x100;
inline constexpr std::uint64_t kDelete = 0x200;
inline constexpr std::uint64_t kDeleteSelf = 0x400;
inline constexpr std::uint64_t kMoveSelf = 0x800;
inline constexpr std::uint64_t kAllEvents = 0xFFF;
inline constexpr std::uint64_t kProvisional = std::uint64_t{1} << 32;

// Record actions.
inline constexpr std::uint32_t kActionAdded = 1;
inline constexpr std::uint32_t kActionRemoved = 2;
inline constexpr std::uint32_t kActionModified = 3;
inline constexpr std::uint32_t kActionRenamedOldName = 4;
inline constexpr std::uint32_t kActionRenamedNewName = 5;

// The flag of a record action (0 for an unknown action).
std::uint64_t ActionFlag(std::uint32_t action);
// The notification filter of a read over these flags: last write (0x10) for modify, file and
// directory names (0x1 | 0x2) for any of moved from, moved to, create and delete.
std::uint32_t NotifyFilter(std::uint64_t flags);
// The operation bits of a flag set.
Op FlagsToOp(std::uint64_t flags);

struct Watch {
  std::uint32_t volume = 0;
  std::uint64_t index = 0;
  bool recurse = false;
  std::string path;                          // Windows form
  std::uint64_t mask = 0;
  std::map<std::string, std::uint64_t> names;  // single files watched in the directory
  std::string rename;                        // the name of the last old-name record
};

// One watch per directory, found by its volume serial number and file index.
class WatchTable {
 public:
  std::shared_ptr<Watch> Find(std::uint32_t volume, std::uint64_t index) const;
  void Insert(std::shared_ptr<Watch> w);
  void Erase(const Watch& w);
  // Every watch whose path is `from` or below it gets the path under `to`.
  void Rewrite(const std::string& from, const std::string& to);
  std::size_t Size() const;

 private:
  std::map<std::uint32_t, std::map<std::uint64_t, std::shared_ptr<Watch>>> watches_;
};

using EventSink = std::function<void(Event)>;
using ErrorSink = std::function<void(hx::Error)>;

// Decodes the first `n` bytes of a completion's buffer for watch `w`. No bytes means the
// system's buffer overflowed (kOverflow on `errors`); a record pointing past the bytes ends the
// decoding with an error.
void DecodeRecords(WatchTable& table, Watch& w, std::span<const std::uint8_t> buf, std::uint32_t n,
                   const EventSink& events, const ErrorSink& errors);

// Appends one FILE_NOTIFY_INFORMATION record (for tests and a future back end's own checks);
// `last` writes a next-entry offset of 0.
void AppendRecord(std::string& buf, std::uint32_t action, const std::u16string& name, bool last);

}  // namespace hx::os::win
