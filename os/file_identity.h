// os/file_identity.h: the identity of a file or directory, stable across renames and moves.
//
// A FileIndex is the 64-bit number by which the file system knows an entry on its volume, split
// in a low and a high 32-bit word. It stays the same when the entry gets a new name or moves
// within its volume, and two entries that exist at the same time never share one.
//
// On Linux the low word is the low 32 bits of the inode number. The high word is a 32-bit mix of
// the device, the inode's upper 32 bits and what tells a reused inode from its previous owner:
// the entry's birth time, or where the file system keeps none, the inode's generation number
// (which needs the entry opened; only regular files and directories are opened, never devices or
// pipes). Linux gives a deleted file's inode to the next new file at once; without this word the
// new file would look like the deleted one moved. Where the file system has neither (NFS, for
// one), the word holds device and inode alone. Ids are not stable across a copy or a restore.
//
// Errors: kNotFound, kPermissionDenied, kIO, with the operation and path in the text.
// Thread-safety: stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/errors/error.h"

namespace hx::os {

struct FileIndex {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  friend bool operator==(const FileIndex&, const FileIndex&) = default;
};

class FileIdentity {
 public:
  virtual ~FileIdentity() = default;
  // The identity of the entry at `path` (native; a link is identified itself, not followed).
  virtual hx::Result<FileIndex> Of(const std::string& path) = 0;
  // The identity of what `path` leads to: a symbolic link (on Windows also a junction or a
  // mount point), at the end of the path or on its way, is followed, so a link is known by the
  // folder or file it names. kNotFound when it leads nowhere.
  virtual hx::Result<FileIndex> OfTarget(const std::string& path) = 0;
};

// The system's implementation; lives as long as the process.
FileIdentity& DefaultFileIdentity();

// The identity from numbers the system already reported: device, inode and the reuse word
// (derived from the birth time, or the generation). Of() gives the same index for the same entry.
FileIndex MakeFileIndex(std::uint64_t device, std::uint64_t inode, std::uint64_t reuse);
// The reuse word of a birth time.
std::uint64_t BirthReuse(std::int64_t seconds, std::uint32_t nanoseconds);

}  // namespace hx::os
