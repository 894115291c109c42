/*
 * Runs a background thread that keeps the stored records of external folders in step with the
 * disk. For each folder a pass lists the disk into a cache, loads the records into a new store,
 * compares the two and hands the store's dirty records to the web client. Two lookup maps serve
 * the comparison; they are rebuilt after loading, and records added later must be entered into
 * them. Stop requests and the published status cross threads, each under its own mutex, while the
 * maps and the cache belong to the pass.
 */
#include "ntfshelper/sync/hx_realtime_file_scanner.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Timestamp.h>

#include <cstdlib>
#include <vector>

#include "ntfshelper/sync/hx_web_client.h"
#include "os/dir_listing.h"
#include "platform/misc/xml_text.h"
#include "platform/util/path.h"
#include "platform/util/uuid_text.h"

using Nelvor::DataSync::DataSyncRecordPtr;
using Nelvor::Sync::ExternalFolder;
using Nelvor::Sync::FSChildEntry;
using Nelvor::Sync::FSChildren;
using Nelvor::Sync::FSSyncDB;
using Nelvor::Sync::FSSyncRecord;
using Nelvor::Sync::joinUnderRoot;
using Nelvor::Sync::toSlashes;

namespace {

// Lines about a pass and lines about single entries go to two logger names, so their levels can be
// set separately.
Poco::Logger& syncLog() { return Poco::Logger::get("Sync"); }
Poco::Logger& compareLog() { return Poco::Logger::get("HXRealtimeFileScanner"); }

// Whole seconds since `start`, as the trace lines give them.
std::string secondsSince(const Poco::Timestamp& start) {
  return std::to_string(start.elapsed() / 1000000);
}

// Made from whole seconds, so the result is a multiple of 10000000 ticks.
std::uint64_t nowTicks() {
  return Nelvor::Sync::ticksFromUnixSeconds(
      static_cast<std::int64_t>(Poco::Timestamp().epochTime()));
}

// Takes microseconds since 1970 and drops the fraction: 1999999 counts as second 1. Times within
// one second thus give equal ticks.
std::uint64_t ticksOf(std::int64_t micros) {
  return Nelvor::Sync::ticksFromUnixSeconds(micros / 1000000);
}

bool containsAny(const std::string& name, const char* chars) {
  return name.find_first_of(chars) != std::string::npos;
}

// Names the comparison passes over without a word.
bool skippedName(const std::string& name) {
  // ".cache" and ".." count anywhere in the name, so "a..b.txt" is passed over too, while "~"
  // counts only at the start.
  if (name.find(".cache") != std::string::npos || name.starts_with("~") ||
      name.find("..") != std::string::npos) {
    return true;
  }
  if (containsAny(name, "<>:\"/\\|?*\r\n")) return true;
  // Other bytes below 32 cannot be written into the push's XML either.
  for (const char c : name) {
    // Without the cast, a signed char would make UTF-8 bytes of 128 and above negative, and names
    // with non-ASCII letters would be skipped.
    if (static_cast<unsigned char>(c) < 32) return true;
  }
  return false;
}

// The parts match anywhere and by exact case, so "report.tmp.docx" is skipped. Other spellings
// such as "NELVOR.DB" are caught by isMetadataFileName, which ignores case.
bool skippedFileName(const std::string& name) {
  for (const char* part : {"nelvor.db", "Thumbs.db", "thumbs.db", "desktop.ini", ".tmp", ".lnk",
                           "Conflict_", "sync.ico", ".ds_store"}) {
    if (name.find(part) != std::string::npos) return true;
  }
  return isMetadataFileName(name);
}

// The cast is unchecked, so it holds only while the records put into the store are created as
// FSSyncRecord.
FSSyncRecord* fs(const DataSyncRecordPtr& r) { return static_cast<FSSyncRecord*>(r.get()); }

}  // namespace

// Lowers only A to Z, leaving UTF-8 bytes as they are, then looks for the parts anywhere:
// "MyProfile.DB.bak" matches "profile.db". New parts must be written in lower case or they cannot
// match.
bool isMetadataFileName(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* part : {"ini.db", "profile.db", "profile.vr", "nelvor.db", "rootlist.xml"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

// The path text is the only input, so callers must spell a path the same way each time. They turn
// it to "/" separators first.
Poco::UUID pathId(const std::string& path) { return Nelvor::Util::createUUIDFromString(path); }

// Lists the parent folder and compares names exactly, because opening the path directly could
// accept "Plan.txt" for "plan.txt" on a file system that ignores case. "D:\data\src\a.txt" is
// looked up as "a.txt" in "D:\data\src".
FileCheck caseSensitiveFileExists(const std::string& path) {
  Poco::Logger& log = Poco::Logger::root();
  const std::size_t cut = path.find_last_of('\\');
  const std::string parent = cut == std::string::npos ? "." : path.substr(0, cut);
  const std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
  FileCheck answer = FileCheck::absent;
  auto reader = hx::os::DefaultDirListing().Open(Nelvor::Util::nativePath(parent));
  // A parent that cannot be opened gives error rather than absent, so an unreachable folder is not
  // taken for a deletion.
  if (!reader) {
    answer = FileCheck::error;
  } else {
    for (;;) {
      auto chunk = (*reader)->Read(512);
      if (!chunk) {
        answer = FileCheck::error;
        break;
      }
      // An empty chunk marks the end of the listing. Reading stops as soon as the name is found,
      // so a later read error cannot replace an answer of exists.
      if (chunk->empty()) break;
      for (const auto& e : *chunk) {
        if (e.name == last) answer = FileCheck::exists;
      }
      if (answer == FileCheck::exists) break;
    }
  }
  if (answer == FileCheck::error) log.trace("Exception : caseSensitiveFileExists " + path);
  if (answer != FileCheck::exists) log.trace("File Exists Failed for : " + path);
  return answer;
}

HXRealtimeFileScanner::HXRealtimeFileScanner(const Nelvor::Sync::PathMapping& pathMap)
    : HXRealtimeFileScanner(pathMap, Options{}) {}

HXRealtimeFileScanner::HXRealtimeFileScanner(const Nelvor::Sync::PathMapping& pathMap,
                                             Options options)
    : options_(std::move(options)), pathMap_(pathMap) {}

HXRealtimeFileScanner::~HXRealtimeFileScanner() = default;

// Returns once run() has been entered. The database may not be connected yet and no folder has
// been compared.
bool HXRealtimeFileScanner::start() {
  syncLog().debug("Startup HXRealtimeFileScanner Thread");
  thread_.start(*this);
  started_.wait();
  return true;
}

// Blocks until the thread has ended, which can take as long as the step in progress, since a pass
// tests the flag only between steps.
bool HXRealtimeFileScanner::stop() {
  syncLog().debug("Shutdown HXRealtimeFileScanner Thread");
  {
    // Setting the flag under the mutex keeps a waiter from testing it, finding it false and then
    // missing the notification before it sleeps.
    std::lock_guard lock(stopMutex_);
    stopFlag_ = true;
  }
  stopWake_.notify_all();
  if (thread_.isRunning()) thread_.join();
  syncLog().debug("HXRealtimeFileScanner Thread exited");
  return true;
}

// True means a stop was requested, also when that happened before the call; false means the time
// ran out. The predicate covers spurious wake-ups.
bool HXRealtimeFileScanner::waitForStop(std::chrono::milliseconds wait) {
  std::unique_lock lock(stopMutex_);
  return stopWake_.wait_for(lock, wait, [this] { return stopFlag_.load(); });
}

// Gives one element after another with no enclosing element, or empty text before the first status
// is set. Paths are encoded because characters such as "&" are valid in file names.
std::string HXRealtimeFileScanner::statusText() {
  std::lock_guard lock(statusLock_);
  std::string text;
  for (const ExternalFolder& f : statusRecords_) {
    text += "<realtime_record><path>" + Nelvor::Misc::encodeXmlPath(f.virtualPath) +
            "</path><fspath>" + Nelvor::Misc::encodeXmlPath(f.localPath) + "</fspath><total>" +
            std::to_string(static_cast<std::uint32_t>(f.recordCount)) + "</total><active>" +
            std::to_string(static_cast<std::uint32_t>(f.activeCount)) + "</active><pushed>" +
            std::to_string(static_cast<std::uint32_t>(f.pushedCount)) +
            "</pushed></realtime_record>";
  }
  return text;
}

// Takes a copy under the lock, so the scan thread can go on changing its own list while another
// thread reads the status.
void HXRealtimeFileScanner::setStatusRecords(const Nelvor::Sync::ExternalList& records) {
  std::lock_guard lock(statusLock_);
  statusRecords_ = records;
}

// The old expression is dropped first, so after a failure none is set and skipMatches accepts
// every name. The caller must therefore act on false. An empty pattern is valid and skips nothing.
bool HXRealtimeFileScanner::setSkipRegex(const std::string& pattern) {
  skipPattern_ = pattern;
  skipRegex_.reset();
  if (pattern.empty()) return true;
  try {
    skipRegex_ = std::make_unique<Poco::RegularExpression>(
        pattern, Poco::RegularExpression::RE_CASELESS | Poco::RegularExpression::RE_UTF8);
    return true;
  } catch (const Poco::Exception& e) {
    syncLog().error("HXRFS: skipregex does not compile, nothing is indexed: " + e.displayText());
    return false;
  }
}

bool HXRealtimeFileScanner::skipMatches(const std::string& name) const {
  if (!skipRegex_) return false;
  Poco::RegularExpression::Match match;
  try {
    // Searches the whole name from offset 0 without anchoring, so the pattern "bak" also matches
    // "a.bak.txt".
    return skipRegex_->match(name, 0, match) > 0;
  } catch (const Poco::Exception&) {
    return false;  // a name that is no valid UTF-8 is not matched
  }
}

void HXRealtimeFileScanner::run() {
  startedFlag_ = true;
  // Set before the database is touched, so a slow connect does not hold up start().
  started_.set();
  FSSyncDB db(options_.iniPath);
  db.connect();
  const auto config = db.config();
  long sleepMs = 30000;
  if (auto it = config.find("sleep"); it != config.end()) {
    // "60" gives 60000 ms. Text that is no number gives 0, and passes then follow each other
    // without a pause.
    sleepMs = std::atol(it->second.c_str()) * 1000;
  }
  const auto skip = config.find("skipregex");
  if (!setSkipRegex(skip == config.end() ? std::string() : skip->second)) {
    // Rather than push what the expression was meant to keep out, index nothing until stopped.
    waitForStop(std::chrono::hours(24 * 365 * 100));
    return;
  }

  Nelvor::Sync::ExternalList folders;
  // The list is read once per thread run, so later changes to it are not picked up. It is cleared
  // after a failure so that a partly read list is not added to by the next try.
  while (!db.loadExternals(folders, pathMap_)) {
    folders.clear();
    for (int i = 0; i < 5; ++i) {
      if (waitForStop(options_.listRetryWait)) return;
    }
  }

  while (!stopFlag_) {
    for (ExternalFolder& folder : folders) {
      // Caught per folder, so one that fails neither ends the thread nor keeps the next folders
      // from their turn.
      try {
        const Outcome outcome = scanFolder(db, folder);
        if (outcome == Outcome::stopped) return;
        // A skipped folder publishes nothing, so the status keeps the counts it last had.
        if (outcome == Outcome::compared) setStatusRecords(folders);
      } catch (const Poco::Exception& e) {
        syncLog().error("HXRFS: Folder step failed for " + folder.localPath + ": " +
                        e.displayText());
      } catch (const std::exception& e) {
        syncLog().error("HXRFS: Folder step failed for " + folder.localPath + ": " + e.what());
      }
      if (stopFlag_) break;
    }
    if (stopFlag_) break;
    // A negative setting is raised to 0, and even a wait of 0 still tests for a stop.
    if (waitForStop(std::chrono::milliseconds(std::max(0L, sleepMs)))) break;
  }
}

// The store lives for one pass. If the push fails, it is dropped and the next pass works the
// differences out again from disk and database. The pushed count adds up over passes, while the
// other two counts are replaced.
HXRealtimeFileScanner::Outcome HXRealtimeFileScanner::scanFolder(FSSyncDB& db,
                                                                 ExternalFolder& folder) {
  Store store("sync", "", "server");
  const Outcome outcome = indexFolder(db, folder, store);
  if (outcome != Outcome::compared) return outcome;
  // Counted before the push, so the number does not depend on what pushChanges does to the store.
  const std::size_t changes = store.getDirtyRecords().size();
  HXWebClient client;
  if (client.pushChanges(folder, store, db)) folder.pushedCount += static_cast<int>(changes);
  folder.recordCount = static_cast<int>(store.totalCount());
  folder.activeCount = static_cast<int>(store.activeCount());
  return outcome;
}

// Leaves its findings in the store as dirty records and pushes nothing itself. With `loadRecords`
// false, the disk is compared with whatever the caller has put into the store.
HXRealtimeFileScanner::Outcome HXRealtimeFileScanner::indexFolder(FSSyncDB& db,
                                                                  const ExternalFolder& folder,
                                                                  Store& store, bool loadRecords) {
  Poco::Logger& log = syncLog();
  log.trace("HXRFS: Scan starting ");
  Poco::Timestamp started;
  cache_.initFromPath(folder.localPath);
  log.trace("HXRFS: Scan complete   ... " + std::to_string(cache_.folders.size()) + " folders " +
            std::to_string(cache_.fileCount) + " files. Took " + secondsSince(started) + " secs");
  // A listing with no files and at most one folder is taken as a failed scan. Going on could mark
  // the folder's records as deleted, so a folder that really was emptied is skipped as well.
  if (cache_.folders.size() <= 1 && cache_.fileCount == 0) {
    log.trace(
        "HX: Path scan contains no folder entries, something is not right, maybe path scan "
        "failed..proceed with scan of next path" +
        folder.localPath);
    return Outcome::skipped;
  }
  if (stopFlag_) return Outcome::stopped;

  log.trace("HXRFS: Load from DB starting for " + folder.virtualPath);
  started.update();
  if (loadRecords && !db.loadRecords(folder, store)) {
    log.trace("HXRFS: Error Loading DB Cache: ");
    return Outcome::skipped;
  }
  log.trace("HXRFS: Load from DB complete ... : " + std::to_string(store.totalCount()) +
            " records. Took " + secondsSince(started) + " secs");
  // Must come before buildIndex, because addRootRecord does not enter its record into the maps
  // itself.
  if (!findByFullPath(store, folder.virtualPath)) {
    addRootRecord(store, folder.virtualPath, folder.localPath);
  }
  log.trace("HXRFS: Load DB Cache: " + folder.localPath);
  started.update();
  buildIndex(store);
  log.trace("HXRFS: Load DB Cache complete. Took " + secondsSince(started) + " secs");

  comparedFolders_ = 0;
  for (const auto& [absolute, children] : cache_.folders) {
    // Ends the loop but not the call: the outcome is still compared, so scanFolder pushes what was
    // found so far before run() sees the flag.
    if (stopFlag_) break;
    const FSChildren& d = *children;
    // Also bypasses deletions, so existing records directly inside this folder are neither updated
    // nor removed.
    if (skipMatches(d.name)) {
      log.trace("HXRFS: Skipping Matched SKIP Regex for Directory: " + d.relativePath);
      continue;
    }
    // The lookup finds deleted records too. A folder that has come back is therefore not added
    // twice; the folder branch of compareFolder updates its record.
    if (!d.name.empty() && !findByLocalPath(store, d.relativePath)) {
      const std::string v = joinUnderRoot(toSlashes(d.relativePath), folder.virtualPath);
      if (v.empty()) {
        log.trace("HXRFS: Ignore Invalid Path: " + d.relativePath);
      } else {
        auto record = std::make_shared<FSSyncRecord>(
            pathId(toSlashes(d.relativePath)), 0, d.name,
            joinUnderRoot(toSlashes(d.parentRelativePath), folder.virtualPath), v, 0, nowTicks(),
            "", "", "", "", d.parentRelativePath, d.relativePath,
            Nelvor::Sync::kNewRecordSyncStatus);
        DataSyncRecordPtr base = record;
        store.addNewRecord(base);
        enter(record);
        log.trace("ADD FOLDER Record: " + d.name + " " +
                  std::to_string(record->getUpdateVersion()));
      }
    }
    ++comparedFolders_;
    compareFolder(store, d, folder);
    deletions(db, store, d, folder);
    // Tested after a whole folder, so the count can end above the cap. With a cap of 100, 100
    // changes go on and 101 stop. What was found is still pushed, and the rest is left to later
    // passes.
    if (store.getDirtyRecords().size() > options_.dirtyRecordCap) {
      log.trace("HXRFS: Stopping Scan..  Found:  " +
                std::to_string(store.getDirtyRecords().size()));
      break;
    }
  }
  log.trace("HXRFS: -------- Dirs: " + std::to_string(comparedFolders_) +
            " Changes: " + std::to_string(store.getDirtyRecords().size()));
  return Outcome::compared;
}

// Marks live records of this folder whose names the listing lacks, but only after a direct look at
// the disk says absent. The listing may be older than the disk or incomplete, so exists and error
// both leave the record alone.
void HXRealtimeFileScanner::deletions(FSSyncDB& db, Store& store, const FSChildren& d,
                                      const ExternalFolder& folder) {
  Poco::Logger& log = syncLog();
  for (const RecordPtr& r : liveChildren(store, d.relativePath)) {
    if (d.entries.count(r->getName())) continue;
    switch (caseSensitiveFileExists(folder.localPath + "\\" + r->getLocalPath())) {
      case FileCheck::exists:
        log.trace(
            "HXRFS: Direct File Check exists, but not found during File system scan, "
            "ignoring : " +
            r->getName() + " " + r->getLocalPath());
        continue;
      case FileCheck::error:
        log.trace(
            "HXRFS: Exception when checking for Direct File Check, not found in File "
            "system scan, ignoring : " +
            r->getName() + " " + r->getLocalPath());
        continue;
      // This break leaves only the switch, whereas the `continue` of the other cases moves on to
      // the next record.
      case FileCheck::absent:
        break;
    }
    if (r->getType() == 1) {
      DataSyncRecordPtr base = r;
      store.deleteRecord(base);
      log.trace("HXRFS: Marking File as Deleted : " + r->getLocalPath());
    } else if (r->getType() == 0) {
      std::list<RecordPtr> below;
      // The folder's own record is not marked separately: it is deleted only as a member of this
      // list, so an empty list deletes nothing.
      db.getChildren(folder.database, r->getLocalPath(), below, folder.virtualPath);
      if (below.empty()) {
        log.error(
            "---ERROR: Cannot get ourselves in our children list from DB Records, name "
            "mismatch?: " +
            r->getFullPath() + " Found Size: 0");
      }
      for (const RecordPtr& child : below) {
        // The list comes from the database, so each entry is matched by id to the store's own
        // object, which is the one to mark. Entries already deleted in this pass are passed over.
        DataSyncRecordPtr stored = store.getRecord(child->getID());
        if (!stored || stored->isDeleted()) continue;
        store.deleteRecord(stored);
        log.trace("HXRFS: Marking Folder Child as Deleted : " + fs(stored)->getFullPath());
      }
    }
  }
}

// Adds or updates records for the entries of one folder. Entries it passes over stay in
// `d.entries`, so deletions does not take them for missing.
void HXRealtimeFileScanner::compareFolder(Store& store, const FSChildren& d,
                                          const ExternalFolder& folder) {
  Poco::Logger& log = compareLog();
  for (const auto& [name, e] : d.entries) {
    if (e.failed) {
      log.trace("HXA: Skipping File/Folder with Exception Processing: " + d.relativePath + "\\" +
                name);
      continue;
    }
    if (skippedName(name)) continue;
    // Builds the local key: "a.txt" in "src" becomes "src\a.txt", while directly in the external
    // folder it stays "a.txt".
    const std::string q = d.relativePath.empty() ? name : d.relativePath + "\\" + name;
    if (skipMatches(name)) {
      log.trace(" HXRFS: Skipping Matched SKIP Regex: " + q);
      continue;
    }
    if (e.isFile) {
      if (skippedFileName(name)) continue;
      if (e.hidden || e.link) {
        log.trace("HXRFS: Ignoring invalid file/folder: " + q);
        continue;
      }
      const std::string x = joinUnderRoot(toSlashes(q), folder.virtualPath);
      if (x.empty()) {
        log.trace("HXRFS: Ignore Unused Path: " + q);
        continue;
      }
      const std::uint64_t t = ticksOf(e.modified);
      const std::uint64_t size = static_cast<std::uint64_t>(e.size);
      RecordPtr r = findByLocalPath(store, q);
      if (r && !r->isDeleted() && r->getType() != 0) {
        // Size alone decides. A file with a new time but the same size keeps its record as stored.
        if (r->getSize() != size) {
          log.trace("HXRFS: Changed " + q + " Size: " + std::to_string(r->getSize()) + " | " +
                    std::to_string(size) + " Date: " + std::to_string(r->getModified()) + " | " +
                    std::to_string(t));
          r->setModified(t);
          r->setSize(size);
          r->setAttribs("");
          r->setFriendly("");
          DataSyncRecordPtr base = r;
          store.updateRecord(base);
        }
      } else if (r) {
        // The record found is deleted or was a folder. It is turned into a file record and reused,
        // so the local path keeps a single record.
        r->setType(1);
        r->setModified(t);
        r->setSize(size);
        r->setAttribs("");
        r->setFriendly("");
        log.trace("HXRFS: Updating FILE?? RECORD " + q + " Size: " + std::to_string(size) + " | " +
                  std::to_string(size) + " Date: " + std::to_string(t) + " | " + std::to_string(t) +
                  " TYPE: 1");
        DataSyncRecordPtr base = r;
        store.updateRecord(base);
      } else {
        // For "plan.txt" in "src" under "/EXTERNAL/P", the id comes from "src/plan.txt" and the
        // full path is "/EXTERNAL/P/src/plan.txt".
        auto record = std::make_shared<FSSyncRecord>(
            pathId(toSlashes(q)), 1, name,
            joinUnderRoot(toSlashes(d.relativePath), folder.virtualPath), x, size, t, "", "", "",
            "", d.relativePath, q, Nelvor::Sync::kNewRecordSyncStatus);
        DataSyncRecordPtr base = record;
        store.addNewRecord(base);
        enter(record);
        log.trace("ADD FILE Record: " + name + " " + std::to_string(record->getUpdateVersion()));
      }
    } else {
      // A folder without a record is not added here; indexFolder does that when the folder's own
      // turn comes. Only a record that is deleted or of another type is changed.
      RecordPtr r = findByLocalPath(store, q);
      if (r && (r->isDeleted() || r->getType() != 0)) {
        r->setType(0);
        r->setModified(ticksOf(e.modified));
        r->setSize(static_cast<std::uint64_t>(e.size));
        r->setAttribs("");
        r->setFriendly("");
        DataSyncRecordPtr base = r;
        store.updateRecord(base);
        log.trace("HXRFS: Updating FOLDER RECORD " + q + " TYPE: 0");
      }
      if (e.hidden || e.link) log.trace("HXRFS: Ignoring invalid file/folder: " + q);
    }
  }
}

// Fills both maps from the store. The path map includes deleted records, so a returning entry
// finds its old one, while the parent map holds live records only.
void HXRealtimeFileScanner::buildIndex(Store& store) {
  childrenByParent_.clear();
  idByLocalPath_.clear();
  idByLocalPath_.reserve(store.totalCount());
  for (const auto& [id, base] : store.getRecords()) {
    auto r = std::static_pointer_cast<FSSyncRecord>(base);
    // When two records share a local path, the first one met stays in the map.
    idByLocalPath_.try_emplace(r->getLocalPath(), r);
    if (!r->isDeleted()) {
      // A view of the record's own text or of the literal, not a copy, so the local parent of an
      // indexed record must not change during the pass.
      const std::string_view parent =
          r->getLocalParent().empty() ? std::string_view("root") : r->getLocalParent();
      childrenByParent_[parent].push_back(r);
    }
  }
}

void HXRealtimeFileScanner::enter(const RecordPtr& record) {
  // Records added in the pass go in under their local parent unchanged (an entry directly in
  // the external folder under the empty text).
  childrenByParent_[record->getLocalParent()].push_back(record);
  idByLocalPath_.try_emplace(record->getLocalPath(), record);
}

// May return a deleted record, so callers test isDeleted() themselves. The path is compared again
// in case it was changed after indexing.
HXRealtimeFileScanner::RecordPtr HXRealtimeFileScanner::findByLocalPath(Store&,
                                                                        const std::string& path) {
  auto it = idByLocalPath_.find(path);
  if (it == idByLocalPath_.end()) return nullptr;
  return it->second->getLocalPath() == path ? it->second : nullptr;
}

// Walks all records, as there is no map by full path. The text must match exactly, and a deleted
// record counts as found.
HXRealtimeFileScanner::RecordPtr HXRealtimeFileScanner::findByFullPath(Store& store,
                                                                       const std::string& path) {
  for (const auto& [id, base] : store.getRecords()) {
    if (fs(base)->getFullPath() == path) return std::static_pointer_cast<FSSyncRecord>(base);
  }
  return nullptr;
}

// Returns its own list of pointers, so the caller can delete records while walking it.
std::vector<HXRealtimeFileScanner::RecordPtr> HXRealtimeFileScanner::liveChildren(
    Store&, const std::string& key) {
  const std::string k = key.empty() ? "root" : key;
  std::vector<RecordPtr> out;
  auto it = childrenByParent_.find(k);
  if (it == childrenByParent_.end()) return out;
  for (const RecordPtr& record : it->second) {
    // Deletion is tested again because records may have been marked since buildIndex. A record
    // with an empty local parent is filed under "root" but not returned, since its own text
    // differs from the key.
    if (!record->isDeleted() && record->getLocalParent() == k) out.push_back(record);
  }
  return out;
}

// Splits "/EXTERNAL/P" into name "P" and parent "/EXTERNAL"; doubled or trailing slashes add no
// piece. The full path is stored as given, so that findByFullPath can match it.
void HXRealtimeFileScanner::addRootRecord(Store& store, const std::string& virtualPath,
                                          const std::string& localPath) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= virtualPath.size()) {
    std::size_t slash = virtualPath.find('/', start);
    // With no slash left, `start` moves to one past the size, which ends the loop after the last
    // piece.
    if (slash == std::string::npos) slash = virtualPath.size();
    if (slash > start) pieces.push_back(virtualPath.substr(start, slash - start));
    start = slash + 1;
  }
  const std::string name = pieces.empty() ? std::string() : pieces.back();
  std::string parent;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    parent += "/" + pieces[i];
  }
  // "root" and "rootparent" are the fixed local keys of the external folder itself. The id comes
  // from its full local path, as it has no relative one.
  auto record = std::make_shared<FSSyncRecord>(
      pathId(toSlashes(localPath)), 0, name, parent, virtualPath, 0, nowTicks(), "", "", "", "",
      "rootparent", "root", Nelvor::Sync::kNewRecordSyncStatus);
  DataSyncRecordPtr base = record;
  store.addNewRecord(base);
  syncLog().trace("ADD Folder Record: " + std::to_string(record->getUpdateVersion()));
}
