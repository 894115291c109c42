/*
 * Walks the tree under one root folder and keeps, for each folder it reaches, an FSChildren with
 * the entries the listing gave. initFromPath drives everything from a stack of Pending folders: it
 * pops one, lists it, turns each name that isIgnoredName lets through into an FSChildEntry and
 * pushes the subfolders to be entered. Folder identities carried along each path stop links from
 * leading the walk in circles. Trouble with one folder or entry is logged and the walk goes on
 * with the rest.
 */
#include "ntfshelper/sync/fs_memory_fs_cache.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>

#include <optional>
#include <utility>
#include <vector>

#include "os/dir_listing.h"
#include "os/file_attributes.h"
#include "os/file_identity.h"
#include "platform/util/path.h"

namespace Nelvor::Sync {

namespace {

// A folder as the file system knows it, whatever name or link leads to it.
using FolderIdentity = hx::os::FileIndex;

// One folder waiting to be listed. The root is the one with an empty name, empty relative paths
// and an empty `path`.
struct Pending {
  std::string name;
  std::string parentRelativePath;
  std::string relativePath;
  std::string absolutePath;
  std::vector<FolderIdentity> path;    // the folders from the root down to this one's parent
  std::optional<FolderIdentity> self;  // known from the parent's listing; else looked up
};

// A fixed set of ASCII blanks, so the answer does not depend on the locale and bytes of UTF-8
// letters do not match.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// "a.tar.GZ" gives "gz", ".profile" gives "profile", and a name without a dot or with nothing
// after the last one gives an empty string.
std::string extensionOf(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : Poco::toLower(name.substr(dot + 1));
}

}  // namespace

FSChildEntry FSChildEntry::failedEntry(const std::string& name,
                                       const std::string& parentRelativePath, int isFile) {
  FSChildEntry entry;
  entry.name = name;
  entry.parentRelativePath = parentRelativePath;
  entry.isFile = isFile;
  // Microseconds, the same unit initFromPath stores for entries it could examine.
  entry.modified = Poco::Timestamp().epochMicroseconds();
  entry.failed = true;
  return entry;
}

FSChildren::FSChildren(std::string name_, std::string parentRelativePath_,
                       std::string relativePath_, std::string absolutePath_)
    : name(std::move(name_)),
      parentRelativePath(std::move(parentRelativePath_)),
      relativePath(std::move(relativePath_)),
      absolutePath(std::move(absolutePath_)) {}

void FSChildren::addEntry(const FSChildEntry& entry) { entries.try_emplace(entry.name, entry); }

bool isIgnoredName(const std::string& name) {
  // These four are compared with their case, so "thumbs.db" is kept, while the recycle bin further
  // down is matched in any case.
  if (name == ".cache" || name == "._cloud" || name == "Thumbs.db" || name == "desktop.ini") {
    return true;
  }
  if (name.find(".tmp.part") != std::string::npos || name.starts_with("~")) return true;
  for (const char c : name) {
    // Characters no Windows name holds; bytes below 32 (carriage return and line feed among
    // them) cannot be written into the XML the push sends either.
    if (static_cast<unsigned char>(c) < 32) return true;
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*':
        return true;
      default:
        break;
    }
  }
  // front() and back() are undefined on an empty string, so the emptiness test has to come first.
  if (!name.empty() && (isBlank(name.front()) || isBlank(name.back()))) return true;
  return Poco::toLower(name) == "$recycle.bin";
}

FSMemoryFSCache::FSMemoryFSCache()
    : FSMemoryFSCache(hx::os::DefaultDirListing(), hx::os::DefaultFileAttributes(),
                      hx::os::DefaultFileIdentity()) {}

// Only references are kept: the three objects must outlive the cache.
FSMemoryFSCache::FSMemoryFSCache(hx::os::DirListing& listing, hx::os::FileAttributes& attributes,
                                 hx::os::FileIdentity& identity)
    : listing_(listing), attributes_(attributes), identity_(identity) {}

// The identity of the folder a path leads to (links followed: a link is known by the folder it
// names).
bool FSMemoryFSCache::folderIdentity(const std::string& nativePath, hx::os::FileIndex& out) {
  auto id = identity_.OfTarget(nativePath);
  // On failure `out` keeps its former value, so callers must look at the result first.
  if (!id) return false;
  out = *id;
  return true;
}

FSMemoryFSCache::~FSMemoryFSCache() = default;

// Uses its own stack instead of recursion, so the depth of the tree does not load the call stack.
// Earlier contents are dropped first, so it can be called again.
void FSMemoryFSCache::initFromPath(const std::string& root) {
  Poco::Logger& log = Poco::Logger::get("FolderCacheActivity");
  folders.clear();
  fileCount = 0;
  std::int64_t processed = 0;
  std::int64_t ignored = 0;

  std::vector<Pending> pending;
  pending.push_back({"", "", "", root, {}, std::nullopt});
  while (!pending.empty()) {
    Pending folder = std::move(pending.back());
    pending.pop_back();
    // The folder is entered in the map before it is opened; that is why an unreadable or missing
    // one still appears, with no entries.
    auto [at, added] = folders.try_emplace(folder.absolutePath, nullptr);
    if (added) {
      at->second = std::make_shared<FSChildren>(folder.name, folder.parentRelativePath,
                                                folder.relativePath, folder.absolutePath);
    }
    FSChildren& children = *at->second;
    const std::string native = Util::nativePath(folder.absolutePath);

    FolderIdentity self{};
    auto reader = listing_.Open(native);
    // An identity found while listing the parent saves a second lookup. The root has none yet, and
    // a subfolder whose lookup failed there is tried once more here.
    if (folder.self) self = *folder.self;
    if (!reader || (!folder.self && !folderIdentity(native, self))) {
      log.trace("Error listing children for Path : " + folder.absolutePath);
      continue;
    }
    std::vector<FolderIdentity> way = folder.path;
    way.push_back(self);

    for (;;) {
      auto chunk = (*reader)->Read(512);
      // Entries from earlier chunks stay when a later read fails; an empty chunk is the normal
      // end.
      if (!chunk) {
        log.trace("Error listing children for Path : " + folder.absolutePath);
        break;
      }
      if (chunk->empty()) break;
      for (hx::os::DirEntry& e : *chunk) {
        const std::string& n = e.name;
        if (isIgnoredName(n)) {
          ++ignored;
          continue;
        }
        try {
          // Thrown so that a failed result takes the same way as any other trouble with this
          // entry: the catch below records it and the loop goes on.
          if (!e.info) throw Poco::IOException(e.info.error().message());
          std::string entryNative = native;
          entryNative += '/';
          entryNative += n;
          bool isDir = e.info->is_dir;
          bool link = false;
          if (e.info->is_symlink) {
            auto isLink = attributes_.IsLink(entryNative);
            if (!isLink) throw Poco::IOException(isLink.error().message());
            link = *isLink;
            isDir = !link;  // a link to a folder is a folder, as a junction is
          }
          const bool hidden = e.info->is_hidden;

          FSChildEntry entry;
          entry.name = n;
          entry.parentRelativePath = folder.relativePath;
          entry.isFile = isDir ? 0 : 1;
          entry.size = static_cast<std::int64_t>(e.info->size);
          // Nanoseconds to microseconds: 1234567 becomes 1234.
          entry.modified = e.info->modified_ns / 1000;
          entry.extension = extensionOf(n);
          entry.hidden = hidden;
          entry.link = link;
          // Hidden files and links that are not entered count too; folders do not.
          if (!isDir) ++fileCount;
          if (isDir && e.info->is_symlink) entry.size = 0;
          const bool walk = isDir && !hidden;
          children.entries.try_emplace(n, std::move(entry));

          if (walk) {
            const std::string a = folder.absolutePath + "\\" + n;
            const std::string r = folder.relativePath.empty() ? n : folder.relativePath + "\\" + n;
            std::optional<FolderIdentity> target;
            // A symlink is known by the folder it leads to, so the listing's identity is not used
            // for it and the lookup follows the link.
            if (!e.info->is_symlink && e.info->identity) {
              target = *e.info->identity;
            } else if (FolderIdentity linked{}; folderIdentity(entryNative, linked)) {
              target = linked;
            }
            // A folder is never inside itself: one whose identity is on the way from the root is
            // a link back (also one the system does not tell as a link, as wine shows a link
            // made on the Linux side: a folder with its target's identity).
            bool cycle = false;
            if (target) {
              // Only ancestors count, not every folder seen. With "real" and a link "junction" to
              // it side by side in the root, both are walked, as each way holds just the root; a
              // link to "real" inside "junction" meets it on the way and is not entered.
              for (const FolderIdentity& f : way) {
                cycle = cycle || f == *target;
              }
            }
            // The entry is already stored, so the link still shows as a folder of its parent.
            if (cycle) {
              log.trace("Link leads back into its own path, not entered : " + r);
              continue;
            }
            pending.push_back({n, folder.relativePath, r, a, way, target});
            if (++processed % 100 == 0) {
              log.trace("... HXA Processed: " + std::to_string(processed) + " entering " + a +
                        "  done");
            }
          }
        } catch (const Poco::Exception& ex) {
          log.error("Nelvor::Sync::FSMemoryFSCache::initFromPath : Caught Exception " +
                    ex.displayText());
          // Changes nothing if the entry was stored before the exception, as the first one under a
          // name stays.
          children.addEntry(FSChildEntry::failedEntry(n, folder.relativePath, 1));
        } catch (...) {
          log.trace("HXA: exception processing : " +
                    (folder.relativePath.empty() ? n : folder.relativePath + "\\" + n));
          children.addEntry(FSChildEntry::failedEntry(n, folder.relativePath, 1));
        }
      }
    }
  }
  log.trace("====== COMPLETED ==== Ignored: " + std::to_string(ignored));
}

}  // namespace Nelvor::Sync
