/*
 * Reads sites, external folders and sync records from MongoDB and turns the documents into the
 * program's own values. connect comes first: it reads the ini file that supplies the server
 * addresses and opens client_, which all record queries share and without which they give up at
 * once. loadExternals instead opens short-lived clients of its own, first for the list of sites
 * and their URLs, then for the external folders of each site. The free functions at the end decode
 * one document each and touch no database.
 */
#include "ntfshelper/sync/fs_sync_db.h"

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/Util/IniFileConfiguration.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace Nelvor::Sync {

namespace {

Poco::Logger& logger() { return Poco::Logger::get("Sync"); }

// A value that is not a string gives the same empty text as an empty string, so callers cannot
// tell the two apart.
std::string textOf(const hx::mongo::Element& e) {
  auto s = e.AsString();
  return s ? std::string(*s) : std::string();
}

// A number of any kind the server may have stored it as; other types give 0.
std::int64_t numberOf(const hx::mongo::Element& e) {
  switch (e.type()) {
    case BSON_TYPE_INT32:
      // The accessor matches the type just tested, so its result is dereferenced without a check.
      return *e.AsInt32();
    case BSON_TYPE_INT64:
      return *e.AsInt64();
    case BSON_TYPE_DOUBLE: {
      // Toward zero; a double beyond the 64-bit range is its nearest end, NaN is 0.
      const double d = *e.AsDouble();
      if (std::isnan(d)) return 0;
      if (d <= -0x1p63) return std::numeric_limits<std::int64_t>::min();
      // 2^63 is exact as a double, but the largest 64-bit integer, 2^63 - 1, is not, hence the
      // bound with >=. The cast below is undefined for values out of range, so both ends must be
      // handled before it; -7.9 then gives -7.
      if (d >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
      return static_cast<std::int64_t>(d);
    }
    case BSON_TYPE_BOOL:
      return *e.AsBool() ? 1 : 0;
    default:
      return 0;
  }
}

// Leading blanks and a sign, then digits up to the first other character; 0 without digits, and
// the nearest end of int's range for a number beyond it.
int decimalOf(const std::string& text) {
  // " 12ab" gives 12, "abc" gives 0, and "3000000000" ends as 2147483647. strtol itself stops at
  // the ends of long; the clamp does the rest where long is wider than int.
  const long value = std::strtol(text.c_str(), nullptr, 10);
  return static_cast<int>(
      std::clamp<long>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

std::optional<hx::mongo::Client> makeClient(const std::string& uri) {
  hx::mongo::ClientOptions options;
  options.uri = uri;
  auto client = hx::mongo::Client::Connect(options);
  if (!client) {
    logger().error("Invalid MongoDB address: " + client.error().message());
    return std::nullopt;
  }
  return std::move(*client);
}

}  // namespace

std::string escapeRegex(const std::string& text) {
  static const std::string kSpecial = "\\^$.|?*+()[]{}";
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    // The backslash is in the set as well, and the text is gone through once, so added backslashes
    // are not escaped again: "a.b(1)" becomes "a\.b\(1\)".
    if (kSpecial.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string folderPattern(const std::string& virtualPath) {
  // The group at the end makes the match stop at a whole name: for "/EXTERNAL/Docs" it takes that
  // folder and "/EXTERNAL/Docs/a", but not "/EXTERNAL/Docs2".
  return "^" + escapeRegex(virtualPath) + "(/|$)";
}

std::string siteDatabase(const std::string& base, const std::string& site) {
  // Site "default" uses the bare name; a site "acme" turns "nelvorsyncdb" into
  // "nelvorsyncdb_acme".
  return site == "default" ? base : base + "_" + site;
}

FSSyncDB::FSSyncDB(std::string iniPath) : iniPath_(std::move(iniPath)) {}

FSSyncDB::~FSSyncDB() = default;

void FSSyncDB::readConfig() {
  try {
    // The constructor loads the file and throws if it cannot, which leads to the catch below. The
    // AutoPtr takes over the one reference the new object starts with.
    Poco::AutoPtr<Poco::Util::IniFileConfiguration> ini(
        new Poco::Util::IniFileConfiguration(iniPath_));
    Poco::Util::AbstractConfiguration::Keys keys;
    ini->keys("databases", keys);
    // try_emplace keeps the first value: a key in "databases" wins over the same key in "misc",
    // and reading the file again does not replace what is already held.
    for (const auto& k : keys) config_.try_emplace(k, ini->getString("databases." + k));
    keys.clear();
    ini->keys("misc", keys);
    if (keys.empty()) config_.try_emplace("sleep", "30");
    for (const auto& k : keys) config_.try_emplace(k, ini->getString("misc." + k));
  } catch (...) {
    // A missing or unreadable file: what was read stays, every address takes the default.
  }
}

std::string FSSyncDB::address(const std::string& key) const {
  auto it = config_.find(key);
  return it == config_.end() ? kDefaultMongoAddress : it->second;
}

bool FSSyncDB::connect() {
  readConfig();
  client_ = makeClient(address("syncdb"));
  // After a failure client_ is empty, and the record queries report failure until a later connect
  // succeeds.
  return client_.has_value();
}

// Rebuilds externals_ but appends to `out`, which is not cleared. The result tells whether the
// list of sites was read to its end; sites read before a cursor failure are still used.
bool FSSyncDB::loadExternals(ExternalList& out, const PathMapping& pathMap) {
  externals_.clear();
  bool result = true;
  std::map<std::string, std::string> sites;
  {
    // The enclosing block closes this client and its cursor before the queries for the sites
    // begin.
    auto client = makeClient(address("settingsdb"));
    if (!client) return false;
    auto cursor = client->collection("nelvorsettings", "sites").Find(hx::mongo::Document());
    if (!cursor) {
      logger().error("Cursor Failure: " + cursor.error().message());
      result = false;
    } else {
      for (const hx::Result<hx::mongo::DocumentView>& doc : *cursor) {
        if (!doc) {
          logger().error("Cursor Failure: " + doc.error().message());
          result = false;
          break;
        }
        const auto [name, url] = siteFromDocument(*doc);
        // A site without a URL is logged and passed over; it does not make the result false.
        if (url.empty()) {
          logger().error("Unable to find URL setup for site " + name +
                         " check if server url has been set");
          continue;
        }
        // If two documents carry the same site name, the first one's URL stays.
        sites.try_emplace(name, url);
      }
    }
  }
  for (const auto& [site, url] : sites) loadSiteExternals(site, url, pathMap);
  for (ExternalFolder& e : externals_) {
    logger().trace(e.database + " : " + e.serverUrl + " : " + e.virtualPath + " ===> " +
                   e.localPath);
    // The counters start from zero in the copy handed out.
    e.recordCount = e.activeCount = e.pushedCount = 0;
    out.push_back(e);
  }
  return result;
}

void FSSyncDB::loadSiteExternals(const std::string& site, const std::string& serverUrl,
                                 const PathMapping& pathMap) {
  auto client = makeClient(address("clouddb"));
  if (!client) return;
  // The folder definitions come from the site's "nelvorclouddb" database, while the records of
  // those folders are in its "nelvorsyncdb" one, which externalFromDocument notes in each entry.
  auto cursor = client->collection(siteDatabase("nelvorclouddb", site), "externals")
                    .Find(hx::mongo::Document());
  if (!cursor) {
    logger().error("Cursor Failure: " + cursor.error().message());
    return;
  }
  for (const hx::Result<hx::mongo::DocumentView>& doc : *cursor) {
    if (!doc) {
      logger().error("Cursor Failure: " + doc.error().message());
      // Folders added before the failure stay in externals_.
      return;
    }
    auto entry = externalFromDocument(*doc, site, serverUrl, pathMap);
    if (!entry) continue;
    externals_.push_back(*entry);
  }
}

// Hands `take` the record of virtualPath itself and those at any depth below it. On a cursor error
// part of the records may already have been delivered when it returns false. `root` is what the
// records' relative paths are measured from, and `failure` is put before the logged message.
bool FSSyncDB::forEachRecordUnder(const std::string& database, const std::string& virtualPath,
                                  const std::string& root, const std::string& failure,
                                  const std::function<void(FSSyncRecordPtr)>& take) {
  if (!client_) return false;
  auto cursor =
      client_->collection(database, "records")
          .Find(hx::mongo::Document().Append(
              "fullpath", hx::mongo::Document().Append("$regex", folderPattern(virtualPath))));
  if (!cursor) {
    logger().error(failure + cursor.error().message());
    return false;
  }
  for (const hx::Result<hx::mongo::DocumentView>& doc : *cursor) {
    if (!doc) {
      logger().error(failure + doc.error().message());
      return false;
    }
    take(recordFromDocument(*doc, root));
  }
  return true;
}

bool FSSyncDB::loadRecords(const ExternalFolder& external, DataSync::DataSyncStore& store) {
  // The external folder is both what is searched and the root, so the stored relative paths start
  // below it.
  return forEachRecordUnder(external.database, external.virtualPath, external.virtualPath,
                            "Error: Cursor Failure: ", [&](FSSyncRecordPtr record) {
                              DataSync::DataSyncRecordPtr base = std::move(record);
                              store.insert(base);
                            });
}

void FSSyncDB::getChildren(const std::string& database, const std::string& path,
                           std::list<FSSyncRecordPtr>& out, const std::string& root) {
  // The pattern matches at every depth, so the list holds the folder's own record and all its
  // descendants, not just direct children. New records go to the end of `out`.
  forEachRecordUnder(database, joinUnderRoot(toSlashes(path), root), root, "Cursor Failure: ",
                     [&](FSSyncRecordPtr record) { out.push_back(std::move(record)); });
}

// A false result means "no such record" only while *failed is false; with *failed true the
// question could not be answered. `failed` may be null.
bool FSSyncDB::recordExists(const std::string& database, const std::string& objectId,
                            bool* failed) {
  if (failed) *failed = false;
  if (!client_) {
    if (failed) *failed = true;
    return false;
  }
  // An ObjectId is 12 bytes, thus 24 hex digits. Other text cannot name a record, so the answer is
  // a plain false with no failure.
  if (objectId.size() != 24) return false;
  auto oid = hx::mongo::ObjectId::FromHex(objectId);
  if (!oid) return false;
  auto cursor =
      client_->collection(database, "records").Find(hx::mongo::Document().Append("_id", *oid));
  if (!cursor) {
    if (failed) *failed = true;
    return false;
  }
  bool found = false;
  // Runs to the end of the cursor instead of stopping at the first document, so an error that
  // follows it is still reported.
  for (const hx::Result<hx::mongo::DocumentView>& doc : *cursor) {
    if (!doc) {
      if (failed) *failed = true;
      return false;
    }
    found = true;
  }
  return found;
}

std::pair<std::string, std::string> siteFromDocument(hx::mongo::DocumentView doc) {
  auto nameField = doc.GetString("name");
  const std::string name = nameField ? std::string(*nameField) : std::string();
  std::string url;
  if (auto settings = doc.GetArray("settings")) {
    for (const hx::mongo::Element setting : *settings) {
      auto entry = setting.AsDocument();
      if (!entry) continue;
      bool matched = false;
      for (const hx::mongo::Element field : *entry) {
        // The value is taken only from the field right after the matching name. With {name:
        // "NELVORCLOUD_SERVER_URL", value: "u"} the first field sets `matched` and the second
        // gives "u"; fields before the name do no harm, as `matched` is set anew for each.
        if (matched) {
          if (field.key() == "value") url = textOf(field);
          break;
        }
        matched = field.key() == "name" && textOf(field) == "NELVORCLOUD_SERVER_URL";
      }
      if (matched) logger().trace("Found SERVER URL " + url);
      // An empty value does not end the search; a later setting may still supply the URL.
      if (!url.empty()) break;
    }
  }
  return {name, url};
}

std::optional<ExternalFolder> externalFromDocument(hx::mongo::DocumentView doc,
                                                   const std::string& site,
                                                   const std::string& serverUrl,
                                                   const PathMapping& pathMap) {
  auto field = [&](const char* key) {
    auto e = doc.Get(key);
    return e ? textOf(*e) : std::string();
  };
  const std::string name = field("name");
  std::string location = field("location");
  // Both fields are compared as text: a missing field, or a number 1 in place of "1", reads as not
  // enabled and the folder is skipped.
  if (field("automounttype") != "path_pattern" || field("realtimeindexing") != "1") {
    logger().trace("Skipping: " + location + " since realtime indexing for folder is disabled.");
    return std::nullopt;
  }
  ExternalFolder entry;
  entry.database = siteDatabase("nelvorsyncdb", site);
  entry.serverUrl = serverUrl;
  entry.virtualPath = "/EXTERNAL/" + name;
  for (const auto& [key, value] : pathMap) {
    // With an empty key the search below would be for a bare separator and match nearly every
    // location.
    if (key.empty()) continue;
    // The key must be the whole location or be followed by a separator: "/mnt/share" fits
    // "/mnt/share/a" but not "/mnt/shared/a". The first key that fits ends the loop, so the order
    // of the map decides between several.
    if (location == key || location.find(key + "/") != std::string::npos ||
        location.find(key + "\\") != std::string::npos) {
      location = Poco::replace(location, key, value);
      entry.mapPrefix = key;
      entry.forwardSlashes = key[0] != '/';
      break;
    }
  }
  entry.localPath = toBackslashes(location);
  return entry;
}

FSSyncRecordPtr recordFromDocument(hx::mongo::DocumentView doc, const std::string& root) {
  std::string objectId, id, updatePeer, createPeer, name, parent, fullPath, attribs, flags,
      friendly, syncStatus;
  int type = 0;
  std::int64_t size = 0, updateVersion = 0, createVersion = 0, modifiedMs = 0;
  bool deleted = false;
  // One pass over the fields in whatever order they are stored; a field that is absent leaves the
  // default set above.
  for (const hx::mongo::Element e : doc) {
    const std::string_view key = e.key();
    if (key == "_id") {
      // An _id that is not an ObjectId gives an empty objectId: the record reads as not stored.
      if (auto oid = e.AsObjectId()) objectId = oid->ToHex();
    } else if (key == "type") {
      // The type is held as text, unlike the size: "2" gives 2.
      type = decimalOf(textOf(e));
    } else if (key == "size") {
      size = numberOf(e);
    } else if (key == "modified") {
      if (auto t = e.AsDateTime()) modifiedMs = t->millis;
    } else if (key == "id") {
      id = textOf(e);
    } else if (key == "updateversion") {
      updateVersion = numberOf(e);
    } else if (key == "updatepeer") {
      updatePeer = textOf(e);
    } else if (key == "createversion") {
      createVersion = numberOf(e);
    } else if (key == "createpeer") {
      createPeer = textOf(e);
    } else if (key == "isdeleted") {
      // Only a stored boolean true marks the record deleted; other types read as not deleted.
      auto b = e.AsBool();
      deleted = b && *b;
    } else if (key == "accountid") {
    } else if (key == "name") {
      name = textOf(e);
    } else if (key == "parent") {
      parent = textOf(e);
    } else if (key == "fullpath") {
      fullPath = textOf(e);
    } else if (key == "attribs") {
      attribs = textOf(e);
    } else if (key == "flags") {
      flags = textOf(e);
    } else if (key == "friendly") {
      friendly = textOf(e);
    } else if (key == "syncstatus") {
      syncStatus = textOf(e);
    } else {
      // "accountid" has an empty branch above so that this known but unused field is not logged
      // here.
      logger().error("Unknown Key " + std::string(key));
    }
  }
  // Poco::UUID throws on text that is not a UUID, an empty id included, so such a document ends in
  // an exception and not in a record.
  DataSync::DataSyncRecord base(Poco::UUID(id), updateVersion, updatePeer, createVersion,
                                createPeer, deleted ? 1 : 0, 0, "", 0);
  // The division drops the milliseconds: 1500 becomes second 1, so times are comparable to the
  // whole second only.
  const std::uint64_t modified = ticksFromUnixSeconds(modifiedMs / 1000);
  return std::make_shared<FSSyncRecord>(base, objectId, type, name, parent, fullPath,
                                        static_cast<std::uint64_t>(size), modified, attribs, flags,
                                        friendly, "", toBackslashes(relativeKey(parent, root)),
                                        toBackslashes(relativeKey(fullPath, root)), syncStatus);
}

}  // namespace Nelvor::Sync
