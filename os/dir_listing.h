// os/dir_listing.h: lists directories and reads file information.
//
// A DirListing opens a directory and hands out its entries in chunks, each with the information
// the listing gives about it (kind, size, last-write time, identity numbers). Entries come in the
// order the system lists them; "." and ".." are left out. Symbolic links are reported as the
// links themselves, never followed, so a walk cannot loop.
//
// Paths are native paths of this system. Errors: kNotFound (no such path, or a component is not
// a directory), kPermissionDenied, kLimitReached (out of descriptors), kIO otherwise; the text
// names the operation and the path.
//
// Thread-safety: the DirListing is stateless and may be used from any thread. A DirReader belongs
// to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/file_identity.h"
#include "pkg/errors/error.h"

namespace hx::os {

struct FileInfo {
  bool is_dir = false;
  // A regular file: not a directory, link, device, pipe or socket.
  bool is_regular = false;
  std::uint64_t size = 0;          // bytes; 0 for directories
  // Last-write time, nanoseconds since 1970-01-01 UTC; a time that a count of nanoseconds
  // cannot hold (before 1677 or past 2262) is held at the nearest end of the range.
  std::int64_t modified_ns = 0;
  // The same time in whole seconds (rounded down), for times that nanoseconds cannot hold.
  std::int64_t modified_s = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // The entry is a symbolic link, or on Windows a junction or mount point (described itself,
  // not its target).
  bool is_symlink = false;
  // The entry has the hidden attribute (FileAttributes::IsHidden gives the same answer; on POSIX
  // a name that begins with ".").
  bool is_hidden = false;
  // The entry's identity (file_identity.h) when the listing could tell it without opening the
  // entry; absent otherwise (ask FileIdentity::Of).
  std::optional<FileIndex> identity;
};

struct DirEntry {
  std::string name;
  // The entry's information, or why it could not be read (it may have gone since it was listed).
  hx::Result<FileInfo> info;
};

class DirReader {
 public:
  virtual ~DirReader() = default;
  // Up to `max` further entries (at least one unless the directory is at its end); an empty
  // vector at the end. A failure leaves the reader at an unspecified place: close it.
  virtual hx::Result<std::vector<DirEntry>> Read(std::size_t max) = 0;
  // Releases the directory; further calls fail. The destructor closes a reader still open.
  virtual hx::Status Close() = 0;
};

class DirListing {
 public:
  virtual ~DirListing() = default;
  // Opens a directory for reading; the reader is the caller's.
  virtual hx::Result<std::unique_ptr<DirReader>> Open(const std::string& path) = 0;
  // The information of one path (a link is described, not followed).
  virtual hx::Result<FileInfo> Stat(const std::string& path) = 0;
};

// The system's listing; lives as long as the process.
DirListing& DefaultDirListing();

}  // namespace hx::os
