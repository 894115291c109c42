// ntfshelper/sync/fs_memory_fs_cache.h: the tree of one external folder as found on disk.
//
// initFromPath walks the folder once: every folder under the root (hidden folders excepted) gets
// an FSChildren with the entries it holds, keyed by the folder's absolute path in Windows form
// (the root as given, then "\" and one name per level), so iteration runs in byte order of that
// path. Names the server never indexes (".cache", "~..." and the like, names with characters a
// Windows name cannot hold, bytes below 32 included, names with blanks at either end) are left
// out. A symbolic link to a folder is walked like a junction, except into a folder already on
// the way from the root (a link is known by the folder it leads to), so a cycle of links or
// junctions cannot make the walk endless. The cache reads the
// disk only; it belongs to one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace hx::os {
class DirListing;
class FileAttributes;
class FileIdentity;
struct FileIndex;
}  // namespace hx::os

namespace Nelvor::Sync {

struct FSChildEntry {
  std::string name;
  std::string parentRelativePath;
  int isFile = 1;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // microseconds since 1970-01-01 UTC
  std::string extension;      // after the last ".", lower-cased
  bool hidden = false;
  bool link = false;    // a link that the walk does not go through
  bool failed = false;  // examining the entry failed

  // The entry of a name that could not be examined: a file of size 0, time now.
  static FSChildEntry failedEntry(const std::string& name, const std::string& parentRelativePath,
                                  int isFile = 1);
};

class FSChildren {
 public:
  FSChildren(std::string name, std::string parentRelativePath, std::string relativePath,
             std::string absolutePath);

  // Adds the entry under its name unless that name is present (the first one stays).
  void addEntry(const FSChildEntry& entry);

  std::map<std::string, FSChildEntry> entries;
  std::string name;                // empty for the root
  std::string parentRelativePath;  // empty for the root and the folders directly in it
  std::string relativePath;        // "\" separators; empty for the root
  std::string absolutePath;
};

using FSChildrenPtr = std::shared_ptr<FSChildren>;

// True for names the walk leaves out.
bool isIgnoredName(const std::string& name);

class FSMemoryFSCache {
 public:
  FSMemoryFSCache();  // the system's listing, attributes and identities
  FSMemoryFSCache(hx::os::DirListing& listing, hx::os::FileAttributes& attributes,
                  hx::os::FileIdentity& identity);
  virtual ~FSMemoryFSCache();

  // Rebuilds the cache from the folder at `root` (Windows form). Failures are logged and
  // reflected: an unreadable folder has no entries, an entry that cannot be examined is failed.
  void initFromPath(const std::string& root);

  std::map<std::string, FSChildrenPtr> folders;
  std::int64_t fileCount = 0;

 private:
  bool folderIdentity(const std::string& nativePath, hx::os::FileIndex& out);

  hx::os::DirListing& listing_;
  hx::os::FileAttributes& attributes_;
  hx::os::FileIdentity& identity_;
};

}  // namespace Nelvor::Sync
