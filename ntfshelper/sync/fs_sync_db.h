// ntfshelper/sync/fs_sync_db.h: the realtime indexer's reading of MongoDB.
//
// FSSyncDB reads the indexer's settings from realtimeconfig.ini, the sites of the server with
// their server URLs (nelvorsettings.sites), each site's external folders set for realtime
// indexing (nelvorclouddb[_<site>].externals) with the path map applied, and the stored records
// of an external folder (nelvorsyncdb[_<site>].records). It never writes: the server stores the
// records the change push sends it.
//
// One thread uses an object (the scanner's); it has no lock.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ntfshelper/sync/fs_sync_record.h"
#include "pkg/mongo/bson.h"
#include "pkg/mongo/client.h"
#include "platform/datasync/data_sync_store.h"

namespace Nelvor::Sync {

inline constexpr const char* kDefaultMongoAddress = "mongodb://127.0.0.1:27017";

struct ExternalFolder {
  std::string database;     // nelvorsyncdb, or nelvorsyncdb_<site>
  std::string virtualPath;  // /EXTERNAL/<name>
  std::string localPath;    // the location after the path map, "\" separators
  std::string mapPrefix;    // the path-map key applied; empty when none was
  bool forwardSlashes = false;
  std::string serverUrl;
  int recordCount = 0;
  int activeCount = 0;
  int pushedCount = 0;
};

using ExternalList = std::list<ExternalFolder>;
using PathMapping = std::map<std::string, std::string>;

class FSSyncDB {
 public:
  explicit FSSyncDB(std::string iniPath = "realtimeconfig.ini");
  virtual ~FSSyncDB();

  // Reads the settings into `config` and makes the records client from its "syncdb" address.
  // False when the driver refuses the address; no server is contacted.
  virtual bool connect();

  // Rebuilds `externals` and appends a copy of each entry to `out`. False when the sites were
  // not read in full.
  bool loadExternals(ExternalList& out, const PathMapping& pathMap);
  void loadSiteExternals(const std::string& site, const std::string& serverUrl,
                         const PathMapping& pathMap);
  // Inserts every stored record of the folder into the store. False on a query failure.
  bool loadRecords(const ExternalFolder& external, DataSync::DataSyncStore& store);
  // Appends the stored records of the folder at the relative `path` under `root` and of
  // everything below it.
  void getChildren(const std::string& database, const std::string& path,
                   std::list<FSSyncRecordPtr>& out, const std::string& root);
  // True when `records` of the database holds the document with that ObjectId (24 hexadecimal
  // digits). When the look-up itself fails, `failed` (if given) is set and false is returned,
  // so that a caller can tell "not stored" from "could not tell".
  bool recordExists(const std::string& database, const std::string& objectId,
                    bool* failed = nullptr);

  const std::map<std::string, std::string>& config() const { return config_; }
  const ExternalList& externals() const { return externals_; }

 private:
  void readConfig();
  // Queries the records of the folder at `virtualPath` and below, read under `root`, and hands
  // each to `take`; a failure is logged as `failure` + the driver's message and gives false.
  bool forEachRecordUnder(const std::string& database, const std::string& virtualPath,
                          const std::string& root, const std::string& failure,
                          const std::function<void(FSSyncRecordPtr)>& take);
  std::string address(const std::string& key) const;

  std::string iniPath_;
  std::optional<hx::mongo::Client> client_;
  std::map<std::string, std::string> config_;
  ExternalList externals_;
};

// Puts a "\" before each character that has a meaning in a regular expression.
std::string escapeRegex(const std::string& text);
// The pattern that selects a folder's virtual path and everything below it.
std::string folderPattern(const std::string& virtualPath);
// The database name of a site: `base` for "default", else base + "_" + site.
std::string siteDatabase(const std::string& base, const std::string& site);
// The name and server URL (the value after a "name" of "NELVORCLOUD_SERVER_URL" among its
// settings; empty when it has none) of a sites document.
std::pair<std::string, std::string> siteFromDocument(hx::mongo::DocumentView doc);
// The external folder of an externals document of `site`, its location mapped through the first
// path-map key it holds; nothing when the folder is not realtime-indexed.
std::optional<ExternalFolder> externalFromDocument(hx::mongo::DocumentView doc,
                                                   const std::string& site,
                                                   const std::string& serverUrl,
                                                   const PathMapping& pathMap);
// A record from a records document; paths relative to `root`. Throws Poco's syntax error when
// the document's `id` is not a UUID text.
FSSyncRecordPtr recordFromDocument(hx::mongo::DocumentView doc, const std::string& root);

}  // namespace Nelvor::Sync
