/*
 * Builds the XML documents that describe a folder's contents, the machine's drives and the
 * top-level places. The paged listing and the position lookup share one walk, which filters a
 * folder's entries into a compact store and then sorts it and drops duplicates; the first writes a
 * slice of that order and the second reports where a name stands in it. The folder-only listing
 * does its own walk into a sorted map, and a single path is rendered through FileEntry alone. An
 * exception during a folder listing is logged and the document is still closed, so the caller gets
 * what was written up to then.
 */
#include "platform/util/file_listing.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/RegularExpression.h>
#include <Poco/Timezone.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "os/file_attributes.h"
#include "platform/api/forwarders.h"
#include "platform/misc/singletons.h"
#include "platform/misc/xml_text.h"
#include "platform/system/root_list_manager.h"
#include "platform/util/allowed_paths.h"
#include "platform/util/disk_entry.h"
#include "platform/util/file_entry.h"
#include "platform/util/path.h"
#include "platform/util/readable_text.h"
#include "platform/util/system_folders.h"

namespace Nelvor::Util {

namespace {

using Misc::encodeXml;
using Misc::encodeXmlPath;

// The listing order: names compared byte by byte as signed bytes after A-Z -> a-z, so that a
// non-ASCII byte sorts before every ASCII one and a prefix before the longer name. The sort key
// holds each lowered byte with its top bit flipped, so that the plain (unsigned) comparison of
// two keys is that order, and names equal in it have equal keys.
char keyByte(char c) {
  // The case change is plain arithmetic on A-Z and so does not depend on the locale. 'B' (0x42)
  // becomes 'b' (0x62) and then 0xE2, while the non-ASCII byte 0xC3 becomes 0x43 and sorts before
  // it.
  const char lowered = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return static_cast<char>(static_cast<unsigned char>(lowered) ^ 0x80u);
}

std::string listingKey(const std::string& name) {
  std::string key = name;
  for (char& c : key) c = keyByte(c);
  return key;
}

enum class Kind { kNone, kAudio, kPictures, kVideo, kDirectory, kUsbDrives };

// The match is exact and case-sensitive; unknown text such as "Audio" gives kNone, which keepsKind
// treats as no restriction.
Kind classify(const std::string& filter) {
  if (filter == "audio") return Kind::kAudio;
  if (filter == "pictures") return Kind::kPictures;
  if (filter == "video") return Kind::kVideo;
  if (filter == "directory") return Kind::kDirectory;
  if (filter == "usbdrives") return Kind::kUsbDrives;
  return Kind::kNone;
}

// Audio refuses folders outright, whereas pictures and video look at the extension alone. kNone
// and kUsbDrives both reach the default and keep everything.
bool keepsKind(Kind kind, bool isFolder, const std::string& extension) {
  switch (kind) {
    case Kind::kAudio:
      return !isFolder && isAudio(extension);
    case Kind::kPictures:
      return isPicture(extension);
    case Kind::kVideo:
      return isVideo(extension);
    case Kind::kDirectory:
      return isFolder;
    default:
      return true;
  }
}

// A case-insensitive pattern that is applied only when its text is not empty.
class Pattern {
 public:
  // Poco throws on a pattern it cannot compile, so constructing a Pattern from caller text can
  // fail.
  explicit Pattern(const std::string& text) {
    if (!text.empty()) {
      expression_ =
          std::make_unique<Poco::RegularExpression>(text, Poco::RegularExpression::RE_CASELESS);
    }
  }
  bool isSet() const { return expression_ != nullptr; }
  // An unset pattern matches nothing. That suits the path filter, where a match removes an entry,
  // but a search keeps what matches, so its callers must ask isSet first or an empty search would
  // drop everything. The pattern is not anchored: a match anywhere in the text counts.
  bool matches(const std::string& text) const {
    Poco::RegularExpression::Match found;
    return expression_ && expression_->match(text, 0, found) > 0;
  }

 private:
  std::unique_ptr<Poco::RegularExpression> expression_;
};

// The value goes in as it stands, so callers escape it beforehand.
std::string element(const char* tag, const std::string& value) {
  return std::string("<") + tag + ">" + value + "</" + tag + ">";
}

// The drives of the machine, in the Windows form ("C:\"; "\" for the one POSIX root).
std::vector<std::string> drives() {
  std::vector<std::string> roots;
  Poco::Path::listRoots(roots);
  for (auto& root : roots) root = convertPathToNative(root);
  return roots;
}

std::string syncFolder() { return API::ProfileManager::getNelvorSyncDir(); }

std::vector<System::RootListItem> topLevelRoots() {
  std::vector<System::RootListItem> roots;
  Nelvor::RootListManager()->getRootPathList(roots, System::RootListManager::ROOTS_WITHOUT_FIRST);
  return roots;
}

// Calls `visit` with each entry of the native folder (see forEachExaminedEntry).
template <typename Visit>
void forEachEntry(const std::string& nativeFolder, const char* function, const char* ignored,
                  Visit visit) {
  // `visit` returns nothing, so this wrapper supplies the bool the walker expects; a plain return
  // inside a visitor skips that one entry, like `continue` in a loop.
  forEachExaminedEntry(nativeFolder, function, ignored, [&](const ExaminedEntry& entry) {
    visit(entry);
    return true;
  });
}

// Examines a walked entry; a vanished one is an error of that entry.
void examineWalked(const ExaminedEntry& entry, DiskEntry& disk) {
  // Throwing leaves the visitor at once, so that no later step reads a `disk` that was not filled.
  if (!entry.examine(disk)) throw Poco::FileNotFoundException(entry.nativePath());
}

// One walk of a folder into the two ordered maps.
struct WalkOptions {
  // The patterns are held by pointer and must outlive the options. walkFolder uses pathFilter
  // without a null test, so it is demanded here, while search may stay null.
  WalkOptions(const char* function, Kind kind, const Pattern* pathFilter)
      : function(function), kind(kind), pathFilter(pathFilter) {}
  const char* function = "";
  Kind kind = Kind::kNone;
  const Pattern* pathFilter = nullptr;
  const Pattern* search = nullptr;
  bool showHidden = false;
  bool anyDriveHides = false;  // hidden entries skipped on every drive
  bool onlyFoldersAndFiles = false;
  // Matters for folders off the fixed drives, which otherwise show the time of the walk; files
  // carry their disk time in either case.
  bool alwaysDiskTime = false;
  int isShareable = 1;
  int canUpload = 1;
  bool forwardSlashes = false;
};

// One kept entry of a walk: what its `entry` element is made of, its name and sort key in the
// walk's text stores. The element itself is written only for the entries of the page.
struct Listed {
  std::size_t at = 0;  // where the name and the key stand in Walk::names and Walk::keys
  std::uint32_t length = 0;
  std::uint32_t extension = 0;  // the length of a file's extension, which ends its name
  bool isFolder = false;
  // Stays 0 for a folder.
  std::uint64_t size = 0;
  std::int64_t time = 0;  // the entry's time, seconds since 1970-01-01 UTC
};

// The kept entries of a walk; after order(), the folders and then the files, each in key order,
// of equal keys only the one the walk met first.
struct Walk {
  // The two stores grow in step, one key byte for each name byte, so a single offset and length
  // serve both. After "a.txt", adding "Docs" records at = 5 and length = 4, which finds "Docs" in
  // names and its key in keys.
  std::string names;
  std::string keys;
  std::vector<Listed> entries;

  std::size_t total() const { return entries.size(); }
  // The view points into the store, and a later add may move that text, so it must not be kept
  // across one.
  std::string_view name(const Listed& entry) const {
    return std::string_view(names).substr(entry.at, entry.length);
  }
  std::string_view key(const Listed& entry) const {
    return std::string_view(keys).substr(entry.at, entry.length);
  }
  void add(const std::string& name, Listed entry) {
    // The offset has to be taken before the name is appended, or it would point past the name.
    entry.at = names.size();
    entry.length = static_cast<std::uint32_t>(name.size());
    names += name;
    for (char c : name) keys += keyByte(c);
    entries.push_back(entry);
  }
  void order() {
    auto before = [this](const Listed& a, const Listed& b) {
      if (a.isFolder != b.isFolder) return a.isFolder;
      return key(a) < key(b);
    };
    // Stability matters here: entries with equal keys stay in walk order, so that std::unique,
    // which keeps the first of a run, keeps the one met first. If "README" was met before
    // "readme", "README" remains.
    std::stable_sort(entries.begin(), entries.end(), before);
    // The folder flag is compared too, so a folder and a file with equal keys both stay.
    auto same = [this](const Listed& a, const Listed& b) {
      return a.isFolder == b.isFolder && key(a) == key(b);
    };
    entries.erase(std::unique(entries.begin(), entries.end(), same), entries.end());
  }
};

// What the `entry` elements of one walk share.
struct EntryContext {
  // Has to end in a separator, because fillListed appends the name straight to it.
  std::string escapedFolder;
  int tzd = 0;
  int isShareable = 1;
  int canUpload = 1;
};

// Fills `entry` (reused from one element to the next) for a kept entry of the walk.
void fillListed(const Walk& walk, const Listed& listed, const EntryContext& context,
                FileEntry& entry) {
  const std::string name(walk.name(listed));
  entry.name = encodeXmlPath(name);
  entry.path = context.escapedFolder;
  entry.path += entry.name;
  entry.dirpath = context.escapedFolder;
  entry.isroot = "0";
  entry.isshareable = context.isShareable;
  // FileEntry writes this value twice, as canrename and as canupload.
  entry.canrename = context.canUpload;
  entry.setTime(listed.time, context.tzd);
  // `entry` still holds the previous element's values, so both branches assign the same five
  // fields. Without the two clear calls and the zero, a folder that follows a file would show that
  // file's name and size.
  if (listed.isFolder) {
    entry.ext = "n/a";
    entry.type = "dir";
    entry.fullfilename.clear();
    entry.fullsize = 0;
    entry.size.clear();
  } else {
    entry.type = "file";
    entry.fullfilename = entry.path;
    entry.fullsize = listed.size;
    entry.size = readableFileSize(static_cast<std::int64_t>(listed.size), 2);
    // The extension is cut from the end of the plain name and escaped afterwards, since escaping
    // can change lengths. With a stored length of 3, "photo.jpg" (9 bytes) gives substr(6), which
    // is "jpg".
    entry.ext = listed.extension == 0 ? std::string("n/a")
                                      : encodeXmlPath(name.substr(name.size() - listed.extension));
  }
}

// Whether an examined entry is hidden: as its look told where it did, else from its attributes.
bool isHiddenEntry(hx::os::FileAttributes& attributes, const DiskEntry& disk,
                   const ExaminedEntry& entry) {
  // `hidden` is optional; when the look at the disk has set it, the separate attribute query is
  // spared.
  if (disk.hidden) return *disk.hidden;
  const std::string nativeEntry = entry.nativePath();
  hx::Result<bool> hidden = attributes.IsHidden(nativeEntry);
  // A failed query leaves the visitor by exception, so the entry is counted neither as hidden nor
  // as visible.
  if (!hidden) throw Poco::FileException(hidden.error().message(), nativeEntry);
  return *hidden;
}

// Walks the folder into `walk` (ordered) and gives what its entries' elements share.
EntryContext walkFolder(const std::string& folderPath, const WalkOptions& options, Walk& walk) {
  const std::string nativeFolder = nativePath(folderPath);
  const bool fixed = isFixedDrive(folderPath);
  // showHidden wins over both other conditions. Without it, hidden entries are skipped on fixed
  // drives, and elsewhere only if anyDriveHides is set.
  const bool hides = !options.showHidden && (fixed || options.anyDriveHides);
  const bool diskTime = fixed || options.alwaysDiskTime;
  EntryContext context;
  context.escapedFolder = encodeXmlPath(convertPathToCanonical(folderPath, options.forwardSlashes));
  context.tzd = Poco::Timezone::tzd();
  context.isShareable = options.isShareable;
  context.canUpload = options.canUpload;
  // Read once, so that the folders dated "now" in one listing share the same second.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  hx::os::FileAttributes& attributes = hx::os::DefaultFileAttributes();

  forEachEntry(nativeFolder, options.function, "Exception ignored ", [&](const ExaminedEntry& at) {
    const std::string& name = at.name();
    // This test needs nothing but the name, so it comes before the look at the disk and spares it
    // for filtered entries. The pattern sees the whole path, not the bare name.
    if (options.pathFilter->isSet() && options.pathFilter->matches(folderPath + name)) return;
    DiskEntry disk;
    examineWalked(at, disk);
    const std::string extension = getExtension(name);
    if (!keepsKind(options.kind, disk.isFolder, extension)) return;
    // A null search (the position lookup sets none) and an empty one both let the entry through.
    if (options.search && options.search->isSet() && !options.search->matches(name)) return;
    if (options.onlyFoldersAndFiles && !disk.isFolder && !disk.isRegularFile) return;
    bool hidden = false;
    if (hides) hidden = isHiddenEntry(attributes, disk, at);
    if (name == ".ttranscoded") return;
    if (hidden) return;
    // The allowed-file rule goes by name and is applied to files alone; folders pass.
    if (!disk.isFolder && !isAllowedFile(name)) return;

    Listed listed;
    listed.isFolder = disk.isFolder;
    if (disk.isFolder) {
      // Off the fixed drives a folder gets the walk's own time unless the caller asked for the
      // disk's.
      listed.time = diskTime ? disk.modifiedEpoch : now;
    } else {
      listed.size = disk.size;
      listed.time = disk.modifiedEpoch;
      listed.extension = static_cast<std::uint32_t>(extension.size());
    }
    walk.add(name, listed);
  });
  // Duplicates are removed here, so totals, pages and positions hold only after this call.
  walk.order();
  return context;
}

// False both for a path that does not exist and for one that is not a folder.
bool folderExists(const std::string& path) {
  DiskEntry disk;
  return examineDiskEntry(nativePath(path), disk) && disk.isFolder;
}

// The folder in the path library's normal form with one trailing backslash: the listing's entry
// paths are built on it, so that the path filter sees them as it sees the folder.
std::string folderPathOf(const std::string& path) {
  const std::optional<std::string> normal = normalPathForm(path);
  // The folder listings call this inside their try blocks, so a path without a normal form ends as
  // a logged error and a document without entries.
  if (!normal) throw Poco::PathSyntaxException(path);
  std::string folder;
  addEndingSeparator(*normal, folder);
  return folder;
}

// A drive has no folder above it in the listing, so path, dirpath and name carry the same text,
// and it is marked not writable, unlike the entries of rootEntry.
std::string driveEntry(const std::string& drive, bool forwardSlashes) {
  const std::string text = encodeXmlPath(convertPathToCanonical(drive, forwardSlashes));
  return "<entry>" + element("path", text) + element("dirpath", text) + element("name", text) +
         "<type>dir</type><ext>n/a</ext><isroot>1</isroot><writable>0</writable></entry>";
}

// `name` is written unescaped; the callers pass fixed labels that hold no XML special characters.
std::string rootEntry(const std::string& path, const std::string& name, bool forwardSlashes) {
  const std::string text = encodeXmlPath(convertPathToCanonical(path, forwardSlashes));
  return "<entry>" + element("path", text) + element("dirpath", text) + element("name", name) +
         "<type>dir</type><ext>n/a</ext><isroot>1</isroot><writable>1</writable></entry>";
}

std::string driveListing(const Pattern& pathFilter, const Pattern& search, bool forwardSlashes) {
  std::string xml =
      "<entries><meta><parentpath></parentpath><realpath>COMPUTERROOT</realpath>"
      "<isroot>1</isroot></meta>";
  for (const auto& drive : drives()) {
    const std::string converted = convertPathToCanonical(drive, forwardSlashes);
    // Both patterns see the canonical form here, whereas topLevelListing matches the native form
    // that drives() gives.
    if (pathFilter.matches(converted)) continue;
    if (search.isSet() && !search.matches(converted)) continue;
    xml += driveEntry(drive, forwardSlashes);
  }
  return xml + "</entries>";
}

std::string topLevelListing(bool rootsInForce, const std::vector<System::RootListItem>& roots,
                            const Pattern& pathFilter, const Pattern& search, bool forwardSlashes) {
  std::string xml = "<entries><meta><parentpath></parentpath><isroot>1</isroot></meta>";
  const std::string sync = syncFolder();
  // With roots in force the document holds the configured roots and the synced folder and ends
  // there: the personal folders and drives below are left out, and neither pattern is applied.
  if (rootsInForce) {
    for (const auto& root : roots) {
      const std::string text = encodeXmlPath(convertPathToCanonical(root.path, forwardSlashes));
      std::string shortName;
      std::string unused;
      splitFolder(root.path, shortName, unused);
      xml += "<entry>" + element("path", text) + element("dirpath", text) +
             element("name", encodeXml(root.name)) +
             element("shortname", encodeXmlPath(shortName)) +
             "<type>dir</type><ext>n/a</ext><isroot>1</isroot><writable>1</writable></entry>";
    }
    // The entry carries the word SYNCEDFILES instead of the real folder; getFileListXML turns it
    // back into the folder when it is asked for that path.
    if (!sync.empty()) {
      xml +=
          "<entry><path>SYNCEDFILES</path><dirpath>SYNCEDFILES</dirpath><name>Synced Files</name>"
          "<type>dir</type><ext>n/a</ext><isroot>1</isroot><writable>1</writable></entry>";
    }
    return xml + "</entries>";
  }
  if (!RunningAsService()) {
    xml += rootEntry(getDesktopPath(), "Desktop", forwardSlashes);
    const std::string documents = getDocumentsPath();
    // An empty text means there is no such folder to offer, so the entry is left out; the home
    // folder is treated alike.
    if (!documents.empty()) xml += rootEntry(documents, "Documents", forwardSlashes);
    const std::string home = getUserPath();
    if (!home.empty()) xml += rootEntry(home, "User Home", forwardSlashes);
  }
  for (const auto& drive : drives()) {
    if (pathFilter.matches(drive)) continue;
    if (search.isSet() && !search.matches(drive)) continue;
    xml += driveEntry(drive, forwardSlashes);
  }
  if (!sync.empty()) xml += rootEntry(sync, "Synced Files", forwardSlashes);
  return xml + "</entries>";
}

void writePage(const Walk& walk, const EntryContext& context, int start, int limit,
               std::string& xml) {
  const std::size_t total = walk.total();
  // A limit of -1 stands for the whole walk, and a negative start counts as 0.
  const long long count = limit == -1 ? static_cast<long long>(total) : limit;
  const std::size_t first = start < 0 ? 0 : static_cast<std::size_t>(start);
  // Must come before the arithmetic below: with first beyond total the unsigned subtraction would
  // wrap, and a negative count would turn into a huge one.
  if (count <= 0 || first >= total) return;
  // The rest of the walk caps the page. With 10 entries, start 8 and limit 5, first is 8 and end
  // is 8 + min(2, 5) = 10, so two elements are written.
  const std::size_t end = first + std::min<std::size_t>(total - first, count);
  // Room for the whole page at once: an element holds about 520 bytes of tags and 200 of
  // values besides its folder path (three times) and name (three times, escaped).
  std::size_t room = 0;
  for (std::size_t i = first; i < end; ++i) {
    // A folder text of 20 bytes and a name of 12 give 768 + 3 * 32 = 864 bytes. This is an
    // estimate: escaping may lengthen a name, and the string then grows as usual.
    room += 768 + 3 * (context.escapedFolder.size() + walk.entries[i].length);
  }
  xml.reserve(xml.size() + room + 16);
  // One entry serves the whole page, so its strings keep their buffers from element to element;
  // fillListed therefore has to reset what it does not fill.
  FileEntry entry;
  for (std::size_t i = first; i < end; ++i) {
    fillListed(walk, walk.entries[i], context, entry);
    entry.appendXML(xml);
  }
}

}  // namespace

// Settles the special path words first, then the permission check, then the top level, and walks
// the disk last. The answer is an empty string for USB drives and an empty `entries` element for a
// path that is refused or is not a folder.
std::string getFileListXML(const std::string& pathArg, int start, int limit,
                           const std::string& filter, const std::string& search, int showHidden,
                           int isShareable, int canUpload, int noRoots, bool forwardSlashes) {
  static const char* kFunction = "Nelvor::Util::getFileListXML";
  const Kind kind = classify(filter);
  // With one of the other filters, USBDRIVES passes this line and gets the same empty answer
  // further down.
  if ((kind == Kind::kNone && pathArg == "USBDRIVES") || kind == Kind::kUsbDrives) return "";
  // If no synced folder is set, `path` becomes empty and is handled as the top level from here on.
  std::string path = pathArg == "SYNCEDFILES" ? syncFolder() : pathArg;
  const Pattern pathFilter(API::PathFilterManager::pathFilterRegex());
  const Pattern searchPattern(search);
  if (path == "COMPUTERROOT") return driveListing(pathFilter, searchPattern, forwardSlashes);

  System::RootListManager* rootList = Nelvor::RootListManager();
  // noRoots decides two things: 1 puts the configured roots out of force, and 0 asks for the
  // permission check below. Other values keep the roots in force and skip that check.
  const bool rootsInForce = rootList->enableRoots() && noRoots != 1;
  const std::vector<System::RootListItem> roots = topLevelRoots();
  if (noRoots == 0 && !isAllowedPath(path, false, true)) return "<entries></entries>";
  bool isSharedRoot = false;
  if (!path.empty() && rootsInForce) {
    // An exact comparison of text, so the path has to be spelled as the root list spells it. A
    // shared root gets an empty parentpath below, which leaves a client no way up from it.
    for (const auto& root : roots) isSharedRoot = isSharedRoot || root.path == path;
  }
  if (path.empty()) {
    // The top level consists of folders and drives, so a media filter gets an empty listing.
    if (kind == Kind::kAudio || kind == Kind::kPictures || kind == Kind::kVideo) {
      return "<entries></entries>";
    }
    return topLevelListing(rootsInForce, roots, pathFilter, searchPattern, forwardSlashes);
  }
  if (path == "USBDRIVES") return "";

  std::string xml = "<entries>";
  try {
    if (!folderExists(path)) return "<entries></entries>";
    WalkOptions options(kFunction, kind, &pathFilter);
    options.search = &searchPattern;
    options.showHidden = showHidden != 0;
    options.isShareable = isShareable;
    options.canUpload = canUpload;
    options.forwardSlashes = forwardSlashes;
    Walk walk;
    // The walk runs to its end before any of `meta` is written, because the total depends on it; a
    // failure in it leaves no half-written `meta`.
    const EntryContext context = walkFolder(folderPathOf(path), options, walk);

    xml += "<meta>";
    xml += element("parentpath", isSharedRoot ? std::string()
                                              : encodeXmlPath(convertPathToCanonical(
                                                    parentFolder(path), forwardSlashes)));
    // This is the size of the whole filtered folder, not of the page, so that a caller who reads
    // page by page knows how far to go.
    if (limit != -1) xml += element("total", std::to_string(walk.total()));
    xml += element("realpath", encodeXmlPath(convertPathToCanonical(path, forwardSlashes)));
    xml += "<isroot>0</isroot>";
    xml += element("canupload", std::to_string(canUpload));
    xml += element("isshareable", std::to_string(isShareable));
    xml += "</meta>";
    writePage(walk, context, start, limit, xml);
  } catch (const Poco::Exception& e) {
    // What was appended before the exception stays in `xml`, and the closing tag is still added
    // below.
    logIgnoredError(kFunction, "Exception ignored ", e.displayText());
  } catch (const std::exception& e) {
    logIgnoredError(kFunction, "Exception ignored ", e.what());
  }
  xml += "</entries>";  // in place: a whole folder's document is large
  return xml;
}

// Tells at which zero-based position a name stands in the folder's order, folders first and then
// files. For a real folder it writes the total and the index but no entries; an empty path gives a
// list of top-level places instead.
std::string getFileListPosXML(const std::string& pathArg, const std::string& filter,
                              const std::string& name) {
  static const char* kFunction = "Nelvor::Util::getFileListPosXML";
  Kind kind = classify(filter);
  if (kind == Kind::kUsbDrives) kind = Kind::kNone;
  const std::string path = pathArg == "SYNCEDFILES" ? syncFolder() : pathArg;
  const Pattern pathFilter(API::PathFilterManager::pathFilterRegex());
  if (path.empty()) {
    auto plain = [](const std::string& folder, const std::string& label) {
      const std::string text = encodeXmlPath(folder);
      return "<entry>" + element("path", text) + element("dirpath", text) + element("name", label) +
             "<type>dir</type><ext>n/a</ext><isroot>1</isroot></entry>";
    };
    std::string xml =
        "<entries>" + plain(getDesktopPath(), "Desktop") + plain(getUserHomePath(), "My Documents");
    for (const auto& drive : drives()) {
      // The drive is matched in its plain form and escaped only for the label; `plain` escapes the
      // path itself.
      if (!pathFilter.matches(drive)) xml += plain(drive, encodeXmlPath(drive));
    }
    return xml + "</entries>";
  }
  std::string xml = "<entries>";
  try {
    if (!folderExists(path)) return "<entries></entries>";
    WalkOptions options(kFunction, kind, &pathFilter);
    // The index counts the entries this walk keeps: hidden ones are left out on every drive, as is
    // whatever is neither folder nor regular file. No search pattern is set, so the filter alone
    // narrows it by kind.
    options.anyDriveHides = true;
    options.onlyFoldersAndFiles = true;
    options.alwaysDiskTime = true;
    Walk walk;
    walkFolder(folderPathOf(path), options, walk);
    xml += "<meta> <total>" + std::to_string(walk.total()) + "</total>";
    // The caller passes the plain name; the entries hold it escaped.
    const std::string sought = encodeXmlPath(name);
    // Stays -1 when the name is not found. With folders "a" and "b" and the file "c.txt", asking
    // for "c.txt" gives 2.
    long index = -1;
    long at = 0;
    for (const Listed& listed : walk.entries) {
      // The comparison is exact, unlike the sort: if "README" is the entry kept, asking for
      // "readme" gives -1.
      if (encodeXmlPath(std::string(walk.name(listed))) == sought) {
        index = at;
        break;
      }
      ++at;
    }
    xml += "<index>" + std::to_string(index) + "</index></meta>\n";
  } catch (const Poco::Exception& e) {
    logIgnoredError(kFunction, "Exception ignored ", e.displayText());
  } catch (const std::exception& e) {
    logIgnoredError(kFunction, "Exception ignored ", e.what());
  }
  return xml + "</entries>";
}

// Lists folders only, without paging or totals. The permission check is made on every call, as
// there is no parameter to switch it off.
std::string getDirectoryListXML(const std::string& pathArg) {
  static const char* kFunction = "Nelvor::Util::getDirectoryListXML";
  const Pattern pathFilter(API::PathFilterManager::pathFilterRegex());
  System::RootListManager* rootList = Nelvor::RootListManager();
  const bool rootsOn = rootList->enableRoots();
  const std::vector<System::RootListItem> roots = topLevelRoots();
  if (!isAllowedPath(pathArg, false, true)) return "<directories></directories>";
  const std::string path = pathArg == "SYNCEDFILES" ? syncFolder() : pathArg;
  const std::string sync = syncFolder();
  if (path.empty()) {
    std::string xml = "<directories>";
    // Configured roots replace the rest of the top level: this branch returns before the personal
    // folders and the drives are added.
    if (rootsOn) {
      for (const auto& root : roots) {
        const std::string text = encodeXmlPath(root.path);
        xml += "<directory>" + element("path", text) + element("dirpath", text) +
               element("name", encodeXml(root.name)) +
               "<type>dir</type><ext>n/a</ext><isroot>1</isroot><writable>1</writable></directory>";
      }
      if (!sync.empty()) {
        xml +=
            "<directory><path>SYNCEDFILES</path><dirpath>SYNCEDFILES</dirpath>"
            "<name>Synced Files</name><type>dir</type><ext>n/a</ext><modified></modified>"
            "<size></size></directory>";
      }
      return xml + "</directories>";
    }
    if (!RunningAsService()) {
      const std::string desktop = encodeXmlPath(getDesktopPath());
      xml += "<directory>" + element("path", desktop) + element("dirpath", desktop) +
             "<name>Desktop</name><type>dir</type><ext>n/a</ext><modified></modified><size></size>"
             "</directory>";
      const std::string home = encodeXmlPath(getUserHomePath());
      xml += "<directory>" + element("path", home) + element("dirpath", home) +
             "<name>My Documents</name><modified></modified><size></size></directory>";
    }
    if (!sync.empty()) {
      const std::string text = encodeXmlPath(sync);
      xml += "<directory>" + element("path", text) + element("dirpath", text) +
             "<name>Synced Files</name><type>dir</type><ext>n/a</ext><modified></modified>"
             "<size></size></directory>";
    }
    for (const auto& drive : drives()) {
      if (pathFilter.matches(drive)) continue;
      const std::string text = encodeXmlPath(drive);
      xml += "<directory>" + element("path", text) + element("dirpath", text) +
             element("name", text) + "<modified></modified><size></size></directory>";
    }
    return xml + "</directories>";
  }
  if (path == "USBDRIVES") return "";
  std::string xml = "<directories>";
  try {
    if (!folderExists(path)) return "<directories></directories>";
    const std::string folderPath = folderPathOf(path);
    const std::string nativeFolder = nativePath(folderPath);
    hx::os::FileAttributes& attributes = hx::os::DefaultFileAttributes();
    // The map does the sorting and the removal of duplicates that Walk::order does for the other
    // listings.
    std::map<std::string, std::pair<std::string, std::string>> folders;  // key -> path, name
    forEachEntry(nativeFolder, kFunction, "Exception ignored", [&](const ExaminedEntry& at) {
      const std::string& name = at.name();
      const std::string full = folderPath + name;
      // Both tests work on the name alone and so come before the look at the disk.
      if (pathFilter.matches(full) || name == ".ttranscoded") return;
      DiskEntry disk;
      examineWalked(at, disk);
      if (!disk.isFolder) return;
      // Hidden folders are left out on every drive here, with no option to show them.
      if (isHiddenEntry(attributes, disk, at)) return;
      // emplace does nothing if the key is already there, so of names that differ only in ASCII
      // case the first one met stays. The keys share the folder's prefix, so their order is that
      // of the names.
      folders.emplace(listingKey(full), std::make_pair(full, name));
    });
    // The elements are written after the walk, because the order is known only once it has ended.
    for (const auto& [key, folder] : folders) {
      const auto& [full, name] = folder;
      const std::string text = encodeXmlPath(full);
      xml += "<directory>" + element("path", text) + element("dirpath", text) +
             element("name", encodeXmlPath(name)) + "</directory>";
    }
  } catch (const Poco::Exception& e) {
    logIgnoredError(kFunction, "Exception ignored ", e.displayText());
  } catch (const std::exception& e) {
    logIgnoredError(kFunction, "Exception ignored ", e.what());
  }
  return xml + "</directories>";
}

// Renders one path as a favourites entry. An empty string means that the entry could not be filled
// or that its extension does not fit the filter.
std::string getFileEntryXML(const std::string& path, int favoriteListId, int favoriteId, int order,
                            const std::string& filter, bool fromDisk, bool forwardSlashes) {
  FileEntry entry;
  const bool filled = fromDisk ? entry.fillFromFile(path, forwardSlashes)
                               : entry.fillPlaceholder(path, forwardSlashes);
  if (!filled) return "";
  // The raw path is tested, because entry.ext is already escaped and may read "n/a". Filters other
  // than these two let the path through.
  if (filter == "audio" && !isAudio(getExtension(path))) return "";
  if (filter == "pictures" && !isPicture(getExtension(path))) return "";
  // isshareable and canrename keep their defaults of 1 and 0, so the element says canfavorite 1
  // and canupload 0.
  entry.order = order;
  entry.favoritelistid = favoriteListId;
  entry.favoriteid = favoriteId;
  return entry.toXML();
}

}  // namespace Nelvor::Util
