// ntfshelper/sync/testing/mongo_seed.h: sites, external folders and records seeded into the
// MongoDB-wire test server under the server's fixed database names, removed again at the end.
//
// Every document carries the field "hxseed" with the seed's tag, and the destructor deletes the
// documents of that tag from each collection it wrote, so other tests' documents stay. Tests
// using it hold the ctest resource lock hx-web-sites.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "ntfshelper/sync/fs_sync_record.h"
#include "pkg/mongo/bson.h"
#include "pkg/mongo/client.h"

namespace Nelvor::Sync::fixtures {

// A client of the test server at `uri`.
inline hx::mongo::Client connect(const std::string& uri) {
  hx::mongo::ClientOptions options;
  options.uri = uri;
  return *hx::mongo::Client::Connect(options);
}

// The fields of a records document as the server stores them.
struct StoredRecord {
  int type = 0;
  std::int64_t size = 0;
  std::int64_t modifiedMs = 0;
  std::string id;
  std::int64_t updateVersion = 1;
  std::string updatePeer = "server";
  std::int64_t createVersion = 1;
  std::string createPeer = "server";
  bool deleted = false;
  std::string name, parent, fullPath;
};

inline hx::mongo::Document recordDocument(const StoredRecord& r) {
  hx::mongo::Document doc;
  doc.Append("type", std::to_string(r.type))
      .Append("size", r.size)
      .Append("modified", hx::mongo::DateTime{r.modifiedMs})
      .Append("id", r.id)
      .Append("updateversion", r.updateVersion)
      .Append("updatepeer", r.updatePeer)
      .Append("createversion", r.createVersion)
      .Append("createpeer", r.createPeer)
      .Append("isdeleted", r.deleted)
      .Append("name", r.name)
      .Append("parent", r.parent)
      .Append("fullpath", r.fullPath)
      .Append("syncstatus", "server,1;");
  return doc;
}

// The records document the server would store for a record (its time left at 1970).
inline hx::mongo::Document recordDocument(const FSSyncRecord& r) {
  return recordDocument(StoredRecord{.type = r.getType(),
                                     .size = static_cast<std::int64_t>(r.getSize()),
                                     .id = r.getID().toString(),
                                     .updateVersion = r.getUpdateVersion(),
                                     .updatePeer = r.getUpdatePeer(),
                                     .createVersion = r.getCreatedVersion(),
                                     .createPeer = r.getCreatedPeer(),
                                     .deleted = r.isDeleted(),
                                     .name = r.getName(),
                                     .parent = r.getParent(),
                                     .fullPath = r.getFullPath()});
}

// The records document the server stores for a pushed change: the record's time left at 1970,
// both versions 1 from the peer "server".
inline hx::mongo::Document pushedRecordDocument(int type, std::int64_t size, const std::string& id,
                                                bool deleted, const std::string& name,
                                                const std::string& parent) {
  return recordDocument(StoredRecord{.type = type,
                                     .size = size,
                                     .id = id,
                                     .deleted = deleted,
                                     .name = name,
                                     .parent = parent,
                                     .fullPath = parent + "/" + name});
}

class MongoSeed {
 public:
  MongoSeed(hx::mongo::Client client, std::string tag)
      : client_(std::move(client)), tag_(std::move(tag)) {}
  ~MongoSeed() { clear(); }

  // Inserts a copy of `doc` (with the tag) into db.coll; false when the server refused it.
  bool insert(const std::string& db, const std::string& coll, const hx::mongo::Document& doc) {
    hx::mongo::Document tagged(doc.view());
    tagged.Append("hxseed", tag_);
    written_.insert({db, coll});
    return client_.collection(db, coll).InsertOne(tagged).has_value();
  }
  // A site with its server URL in the settings array.
  bool site(const std::string& name, const std::string& url) {
    hx::mongo::Document doc;
    doc.Append("name", name)
        .Append("host", "h")
        .Append("settings",
                hx::mongo::Array()
                    .Append(hx::mongo::Document().Append("name", "OTHER").Append("value", "x"))
                    .Append(hx::mongo::Document()
                                .Append("name", "NELVORCLOUD_SERVER_URL")
                                .Append("value", url)));
    return insert("nelvorsettings", "sites", doc);
  }
  bool external(const std::string& db, const std::string& name, const std::string& location,
                const std::string& mount = "path_pattern", const std::string& realtime = "1") {
    return insert(db, "externals",
                  hx::mongo::Document()
                      .Append("name", name)
                      .Append("location", location)
                      .Append("automounttype", mount)
                      .Append("realtimeindexing", realtime));
  }
  // Deletes what this seed wrote.
  void clear() {
    for (const auto& [db, coll] : written_) {
      hx::mongo::Document cmd;
      cmd.Append("delete", coll)
          .Append("deletes", hx::mongo::Array().Append(
                                 hx::mongo::Document()
                                     .Append("q", hx::mongo::Document().Append("hxseed", tag_))
                                     .Append("limit", std::int32_t{0})));
      (void)client_.database(db).RunCommand(cmd);
    }
    written_.clear();
  }
  hx::mongo::Client& client() { return client_; }
  const std::string& tag() const { return tag_; }

 private:
  hx::mongo::Client client_;
  std::string tag_;
  std::set<std::pair<std::string, std::string>> written_;
};

}  // namespace Nelvor::Sync::fixtures
