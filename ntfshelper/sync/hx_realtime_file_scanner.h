// ntfshelper/sync/hx_realtime_file_scanner.h: the thread that indexes the external folders.
//
// In passes, the scanner walks each realtime-indexed external folder (FSMemoryFSCache), loads
// its stored records into a data-sync store (FSSyncDB), compares the two, marks in the store what
// is new, changed or gone, and hands the dirty records to the change push (HXWebClient). The
// server writes the records back, so each pass starts from what the server stores.
//
// Stop wakes the pause between passes and the waits between attempts to read the folder list;
// otherwise a stop is noticed after a folder's disk walk and before each folder of its
// comparison. A failure inside one folder's step is logged with the folder and the scanner goes
// on with the next folder; a skip expression that does not compile is logged and nothing is
// indexed. statusText may be called from any thread.
#pragma once

#include <Poco/Event.h>
#include <Poco/RegularExpression.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>
#include <Poco/UUID.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ntfshelper/sync/fs_memory_fs_cache.h"
#include "ntfshelper/sync/fs_sync_db.h"
#include "ntfshelper/sync/fs_sync_record.h"
#include "platform/datasync/data_sync_store.h"

enum class FileCheck { exists, absent, error };

// Lists the parent folder of a Windows-form path and looks for its last component byte for byte.
FileCheck caseSensitiveFileExists(const std::string& path);
// True for the names of the platform's own metadata files.
bool isMetadataFileName(const std::string& name);
// The id of a record: the UUID whose bytes are the MD5 digest of the "/" path.
Poco::UUID pathId(const std::string& path);

class HXRealtimeFileScanner : public Poco::Runnable {
 public:
  struct Options {
    std::string iniPath = "realtimeconfig.ini";
    // More dirty records than this end a folder's comparison; the rest follows in later passes.
    std::size_t dirtyRecordCap = 10000;
    // Between attempts to read the folder list (five waits each).
    std::chrono::milliseconds listRetryWait{60000};
  };

  explicit HXRealtimeFileScanner(const Nelvor::Sync::PathMapping& pathMap);
  HXRealtimeFileScanner(const Nelvor::Sync::PathMapping& pathMap, Options options);
  ~HXRealtimeFileScanner() override;

  bool start();
  bool stop();
  std::string statusText();
  void setStatusRecords(const Nelvor::Sync::ExternalList& records);

  void run() override;

  // What one folder's walk and comparison came to.
  enum class Outcome { compared, skipped, stopped };
  // Steps 1 to 8 of a folder: walk, load, index and compare; the store holds the changes.
  // With `loadRecords` false the store is taken as already loaded (a benchmark's warm store).
  Outcome indexFolder(Nelvor::Sync::FSSyncDB& db, const Nelvor::Sync::ExternalFolder& folder,
                      Nelvor::DataSync::DataSyncStore& store, bool loadRecords = true);
  // One folder's whole step: indexFolder, then (when compared) the push and the folder's
  // counters.
  Outcome scanFolder(Nelvor::Sync::FSSyncDB& db, Nelvor::Sync::ExternalFolder& folder);
  // Compiles the skip expression; false (and logged) when it does not compile.
  bool setSkipRegex(const std::string& pattern);

 private:
  using Store = Nelvor::DataSync::DataSyncStore;
  using RecordPtr = Nelvor::Sync::FSSyncRecordPtr;

  bool waitForStop(std::chrono::milliseconds wait);
  bool skipMatches(const std::string& name) const;
  void buildIndex(Store& store);
  RecordPtr findByLocalPath(Store& store, const std::string& path);
  RecordPtr findByFullPath(Store& store, const std::string& path);
  std::vector<RecordPtr> liveChildren(Store& store, const std::string& key);
  void addRootRecord(Store& store, const std::string& virtualPath, const std::string& localPath);
  void enter(const RecordPtr& record);
  void compareFolder(Store& store, const Nelvor::Sync::FSChildren& folder,
                     const Nelvor::Sync::ExternalFolder& external);
  void deletions(Nelvor::Sync::FSSyncDB& db, Store& store, const Nelvor::Sync::FSChildren& folder,
                 const Nelvor::Sync::ExternalFolder& external);

  Options options_;
  Nelvor::Sync::PathMapping pathMap_;
  Poco::Thread thread_{"Sync"};
  std::atomic<bool> startedFlag_{false};
  Poco::Event started_;  // set with startedFlag_, so that start returns as soon as run runs
  std::atomic<bool> stopFlag_{false};
  std::mutex stopMutex_;
  std::condition_variable stopWake_;

  std::mutex statusLock_;
  Nelvor::Sync::ExternalList statusRecords_;

  Nelvor::Sync::FSMemoryFSCache cache_;
  // The index of the current store: live records by local parent, in the order entered, and
  // every record by local path (the first one of a path wins). They hold the store's own
  // record objects, which the store's operations keep in place; the keys look at the texts of
  // those records (or at "root"), which no step of a pass changes.
  std::unordered_map<std::string_view, std::vector<RecordPtr>> childrenByParent_;
  std::unordered_map<std::string_view, RecordPtr> idByLocalPath_;
  std::string skipPattern_;
  std::unique_ptr<Poco::RegularExpression> skipRegex_;
  int comparedFolders_ = 0;
};
