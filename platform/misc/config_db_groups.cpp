// ConfigDb: groups, their memberships and the peers they name.
#include "platform/data/group.h"
#include "platform/data/peer_id.h"
#include "platform/datasync/data_sync_store.h"
#include "platform/misc/config_db.h"
#include "platform/misc/config_db_internal.h"
#include "platform/misc/singletons.h"
#include "platform/util/error_log.h"
#include "platform/util/helpers.h"
#include "platform/wxsqlite3/database.h"
#include "platform/wxsqlite3/transaction.h"

namespace Nelvor::Misc {

using configdb::log;
using configdb::logFailure;

namespace {

// Persists groups in GROUPTABLE, peers in PEER and the memberships joining them in PEERGROUP, and
// moves memberships in and out of a DataSyncStore. groupDataStoreLoad fills a store from the rows;
// groupDataStoreSave writes its dirty records back in one transaction, adding missing peers, and
// then updates the group's status set. Memberships are removed by setting ISDELETED, so lookups of
// current members test that flag while the store receives deleted rows too. Public methods lock
// m_mutex and call one another under it, which requires a recursive mutex.
void bindImage(wxSQLite3Statement& stmt, int index, const std::shared_ptr<Data::RawData>& image) {
  // Gives SQLite a valid address for a zero-length image. Binding a null pointer would store NULL,
  // whereas a non-null pointer with length 0 stores an empty blob.
  static const unsigned char kNothing = 0;
  if (image && image->getTotalBytes() > 0) {
    stmt.Bind(index, image->getRawData(), static_cast<int>(image->getTotalBytes()));
  } else {
    stmt.Bind(index, &kNothing, 0);
  }
}

// The result set must already stand on a row. The ID comes from the caller, who looked the row up
// by it; everything else is read by column name, so the column order of the table does not matter.
std::shared_ptr<Data::Group> groupFromRow(wxSQLite3ResultSet& rs, const Poco::UUID& id) {
  int length = 0;
  const unsigned char* blob = rs.GetBlob("IMAGE", length);
  auto image = std::make_shared<Data::RawData>(blob, static_cast<std::uint64_t>(length), true);
  return std::make_shared<Data::Group>(
      id, rs.GetString("GROUPNAME"), rs.GetString("DESCRIPTION"), rs.GetString("PASSWORD"), image,
      rs.GetString("STATUSSET"), static_cast<Data::Group::GroupType>(rs.GetInt("GROUPTYPE")),
      rs.GetString("ROOTPASSWORD"), rs.GetString("ROOTSEED"), rs.GetString("MASTERPASSWORD"));
}

}  // namespace

bool ConfigDb::groupAdd(const std::shared_ptr<Data::Group>& group) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    if (!m_db->TableExists("GROUPTABLE")) return false;
    wxSQLite3Statement stmt = m_db->PrepareStatement(
        "insert into GROUPTABLE (GROUPID, GROUPNAME, DESCRIPTION, PASSWORD, IMAGE, STATUSSET, "
        "GROUPTYPE, ROOTPASSWORD, ROOTSEED, MASTERPASSWORD) values (?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?);");
    // Parameters count from 1 in the order of the column list above. A new column has to be added
    // to the list, the placeholders and these calls together.
    stmt.Bind(1, group->getGroupID().toString());
    stmt.Bind(2, group->getGroupName());
    stmt.Bind(3, group->getDescription());
    stmt.Bind(4, group->getPassword());
    bindImage(stmt, 5, group->getImage());
    stmt.Bind(6, group->getStatusSet());
    stmt.Bind(7, static_cast<int>(group->getGroupType()));
    stmt.Bind(8, group->getRootPassword());
    stmt.Bind(9, group->getRootSeed());
    stmt.Bind(10, group->getMasterPassword());
    return stmt.ExecuteUpdate() == 1;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

// Returns null when the group is not found, when there is no database and when the query fails.
std::shared_ptr<Data::Group> ConfigDb::groupGet(const std::string& groupId) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return nullptr;
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format("select * from GROUPTABLE where GROUPID = '%q';", groupId.c_str());
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    if (!rs.NextRow()) return nullptr;
    Poco::UUID id;
    // tryParse reports malformed text through its return value. parse would throw a Poco
    // exception, which the handler below does not catch.
    id.tryParse(groupId);
    return groupFromRow(rs, id);
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return nullptr;
  }
}

// Overwrites every column except the ID, so the group passed in must be complete;
// groupDataStoreSave therefore reads the group first and changes one field. False also means that
// no row has this ID.
bool ConfigDb::groupUpdate(const std::shared_ptr<Data::Group>& group) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    if (!m_db->TableExists("GROUPTABLE")) return false;
    wxSQLite3Statement stmt = m_db->PrepareStatement(
        "update GROUPTABLE set GROUPNAME = ?, DESCRIPTION = ?, PASSWORD = ?, IMAGE = ?, "
        "STATUSSET = ?, GROUPTYPE = ?, ROOTPASSWORD = ?, ROOTSEED = ?, MASTERPASSWORD = ? "
        "where GROUPID = ?;");
    // The numbering differs from groupAdd: the ID serves the where clause and is bound last, so
    // the other fields each sit one place earlier.
    stmt.Bind(1, group->getGroupName());
    stmt.Bind(2, group->getDescription());
    stmt.Bind(3, group->getPassword());
    bindImage(stmt, 4, group->getImage());
    stmt.Bind(5, group->getStatusSet());
    stmt.Bind(6, static_cast<int>(group->getGroupType()));
    stmt.Bind(7, group->getRootPassword());
    stmt.Bind(8, group->getRootSeed());
    stmt.Bind(9, group->getMasterPassword());
    stmt.Bind(10, group->getGroupID().toString());
    return stmt.ExecuteUpdate() == 1;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

// Deletes from GROUPTABLE alone; no statement is issued here for the group's PEERGROUP rows. True
// is returned even if the group was not there.
bool ConfigDb::groupRemove(const std::shared_ptr<Data::Group>& group) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format("DELETE FROM GROUPTABLE WHERE GROUPID = '%q';",
               group->getGroupID().toString().c_str());
    m_db->ExecuteUpdate(sql);
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

void ConfigDb::groupCollectionGet(std::vector<std::shared_ptr<Data::Group>>& out) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return;
  try {
    // IDs are collected first so that this query is finished before groupGet runs one of its own
    // for each group.
    std::vector<std::string> ids;
    {
      wxSQLite3ResultSet rs = m_db->ExecuteQuery("select * from GROUPTABLE;");
      while (rs.NextRow()) ids.push_back(rs.GetString("GROUPID"));
    }
    for (const auto& id : ids) {
      // groupGet handles its own exceptions and returns null, so a group that cannot be read is
      // left out and the rest still load. Results are appended to whatever the vector already
      // holds.
      if (auto group = groupGet(id)) out.push_back(group);
    }
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
  }
}

void ConfigDb::groupCollectionGet(const std::string& peer,
                                  std::vector<std::shared_ptr<Data::Group>>& out, bool member) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return;
  try {
    wxSQLite3StatementBuffer sql;
    // Suppose the peer has a live row for G1 and a deleted one for G2, and G3 also exists. Asking
    // for memberships gives G1; asking for the opposite gives G2 and G3, because a deleted
    // membership counts as none.
    if (member) {
      sql.Format(
          "select GROUPTABLE.GROUPID from GROUPTABLE inner join PEERGROUP on "
          "GROUPTABLE.GROUPID = PEERGROUP.GROUPID where PEERGROUP.PEERID = '%q' and "
          "PEERGROUP.ISDELETED = 0;",
          peer.c_str());
    } else {
      sql.Format(
          "select GROUPID from GROUPTABLE where GROUPID not in (select GROUPID from "
          "PEERGROUP where PEERID = '%q' and ISDELETED = 0);",
          peer.c_str());
    }
    std::vector<std::string> ids;
    {
      wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
      while (rs.NextRow()) ids.push_back(rs.GetString(0));
    }
    for (const auto& id : ids) {
      if (auto group = groupGet(id)) out.push_back(group);
    }
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
  }
}

// An empty string may mean no membership, a deleted one, a failed query or a status that is itself
// empty.
std::string ConfigDb::getPeerGroupMemberStatus(const Data::PeerID& peer,
                                               const Poco::UUID& groupId) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return "";
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format(
        "SELECT MEMBERSTATUS FROM PEERGROUP WHERE GROUPID='%q' AND PEERID='%q' AND "
        "ISDELETED=0;",
        groupId.toString().c_str(), peer.toString().c_str());
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    return rs.NextRow() ? rs.GetString(0) : "";
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return "";
  }
}

void ConfigDb::getPeerGroupMembership(const Data::PeerID& peer, std::set<std::string>& groupIds) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return;
  try {
    // The set is replaced, not extended, but only once a database is present; without one the
    // caller's contents stay. After a failed query it may be empty or incomplete.
    groupIds.clear();
    wxSQLite3StatementBuffer sql;
    sql.Format("SELECT GROUPID FROM PEERGROUP WHERE PEERID='%q' AND ISDELETED=0;",
               peer.toString().c_str());
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    while (rs.NextRow()) groupIds.insert(rs.GetString(0));
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
  }
}

// Takes no lock and catches nothing: the caller must hold m_mutex and handle exceptions. In
// groupDataStoreSave a failure here thus aborts the whole save. Deleted rows count as existing, so
// a returning member's old row is updated instead of a second one being inserted.
bool ConfigDb::doesPeerGroupRecordExist(const std::string& peer, const std::string& groupId) {
  if (!m_db) return false;
  wxSQLite3StatementBuffer sql;
  sql.Format("SELECT * FROM PEERGROUP WHERE PEERID = '%q' AND GROUPID = '%q'", peer.c_str(),
             groupId.c_str());
  wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
  return rs.NextRow();
}

bool ConfigDb::groupDataStoreLoad(const Poco::UUID& groupId, const Poco::UUID& ownPeer,
                                  DataSync::DataSyncStore& store) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    const std::string id = groupId.toString();
    auto group = groupGet(id);
    // An unknown group is refused before the store is touched.
    if (!group) return false;
    // Initialises the store before any record goes in, using the status set that
    // groupDataStoreSave wrote to the group's row.
    store.init(id, group->getStatusSet(), ownPeer.toString());
    wxSQLite3StatementBuffer sql;
    // There is no ISDELETED condition: deletions are passed on as records carrying that flag
    // together with their versions.
    sql.Format("SELECT * FROM PEERGROUP WHERE GROUPID = '%q';", id.c_str());
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    while (rs.NextRow()) {
      const Data::PeerID peer(rs.GetString("PEERID"));
      // The record's ID is not read from the row but derived from the text of the peer ID.
      const DataSync::DataSyncRecord base(
          Util::createUUIDFromString(peer.toString()), rs.GetInt64("UPDATEDVERSION"),
          rs.GetString("UPDATEDPEER"), rs.GetInt64("CREATEDVERSION"), rs.GetString("CREATEDPEER"),
          rs.GetInt("ISDELETED"));
      DataSync::DataSyncRecordPtr record =
          std::make_shared<Data::GroupDataRecord>(base, peer, rs.GetString("MEMBERSTATUS"));
      store.insert(record);
    }
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

bool ConfigDb::groupDataStoreSave(DataSync::DataSyncStore& store) {
  // Held for the whole save. The transaction belongs to the connection, so a statement from
  // another thread would otherwise become part of it and be rolled back with it.
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  const std::string storeName = store.getStoreName();
  // All rows of one save go in together: a failure part-way leaves none of them written.
  wxSQLite3Transaction transaction(m_db.get(), WXSQLITE_TRANSACTION_IMMEDIATE);
  try {
    // An inactive transaction means that the constructor could not begin one. A throw at this
    // point reaches the handler below before any row has been written.
    if (!transaction.IsActive()) m_db->Begin(WXSQLITE_TRANSACTION_IMMEDIATE);  // throws the cause
    for (const auto& [id, dirty] : store.getDirtyRecords()) {
      auto record = std::dynamic_pointer_cast<Data::GroupDataRecord>(dirty);
      // Records of another type have no peer or member status to store and are passed over without
      // failing the save.
      if (!record) continue;
      const Data::PeerID peer = record->getPeerID();
      std::string email, lastOnline, location, name;
      int gmtOffset = 0;
      // The values read are not used; the call only tests whether the peer has a row. An unknown
      // peer gets one with blank details, which peerUpdate can fill in later. If that fails it is
      // logged and the membership is still written. The new row shares the transaction and
      // disappears if the save is rolled back.
      if (!peerGet(peer, email, lastOnline, location, name, gmtOffset) &&
          !peerAdd(peer, "", "", "", "", 0)) {
        log().error("Error Adding Peer!");
      }
      wxSQLite3StatementBuffer sql;
      const std::string peerText = peer.toString();
      const std::string status = record->getMemberStatus();
      if (doesPeerGroupRecordExist(peerText, storeName)) {
        // The casts make the version arguments match %lld exactly, as a printf-style format
        // requires.
        sql.Format(
            "UPDATE PEERGROUP SET MEMBERSTATUS='%q', UPDATEDVERSION=%lld, UPDATEDPEER='%q', "
            "CREATEDVERSION=%lld, CREATEDPEER='%q', ISDELETED=%d WHERE PEERID='%q' AND "
            "GROUPID='%q';",
            status.c_str(), static_cast<long long>(record->getUpdateVersion()),
            record->getUpdatePeer().c_str(), static_cast<long long>(record->getCreatedVersion()),
            record->getCreatedPeer().c_str(), record->isDeleted() ? 1 : 0, peerText.c_str(),
            storeName.c_str());
      } else {
        sql.Format(
            "INSERT INTO PEERGROUP (PEERID, GROUPID, MEMBERSTATUS, UPDATEDVERSION, "
            "UPDATEDPEER, CREATEDVERSION, CREATEDPEER, ISDELETED) VALUES ('%q', '%q', "
            "'%q', %lld, '%q', %lld, '%q', %d);",
            peerText.c_str(), storeName.c_str(), status.c_str(),
            static_cast<long long>(record->getUpdateVersion()), record->getUpdatePeer().c_str(),
            static_cast<long long>(record->getCreatedVersion()), record->getCreatedPeer().c_str(),
            record->isDeleted() ? 1 : 0);
      }
      m_db->ExecuteUpdate(sql);
    }
    transaction.Commit();
  } catch (const wxSQLite3Exception& e) {
    // Rolling back comes before the logging and shutdown calls, so the write lock is not held
    // during them.
    if (transaction.IsActive()) {
      try {
        transaction.Rollback();
      } catch (const wxSQLite3Exception&) {
        // The connection rolls back on its own when the rollback cannot run.
      }
    }
    logFailure(e);
    auto errorLog = std::make_shared<Util::ErrorLog>("GroupDataStoreSave Failed", e.GetMessage());
    Util::ErrorUtil::commitLog(errorLog);
    // A failed save does more than return false: it asks the whole application to shut down. The
    // store's dirty records have not been cleared at this point.
    Nelvor::RequestApplicationShutdown(true);
    return false;
  }
  // Comes only after the commit. Cleared any earlier, the records would no longer be marked for
  // writing if the transaction were rolled back.
  store.clearDirtyRecords();
  // The status set is written after the records, so the stored one does not run ahead of rows that
  // are not committed. The group is read afresh because groupUpdate rewrites all its other columns
  // as well. If the group has no row, this step is skipped and the save still counts as
  // successful.
  if (auto group = groupGet(storeName)) {
    group->setStatusSet(store.getSyncStatusSet().toString());
    groupUpdate(group);
  }
  return true;
}

// Returns false when the PEER table is missing or the insert fails.
bool ConfigDb::peerAdd(const Data::PeerID& peer, const std::string& email,
                       const std::string& lastOnline, const std::string& name,
                       const std::string& location, int gmtOffset) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    if (!m_db->TableExists("PEER")) return false;
    wxSQLite3Statement stmt = m_db->PrepareStatement(
        "insert into PEER (PEERID, EMAILID, LASTONLINE, NAME, LOCATION, GMTOFFSET) values (?, ?, "
        "?, ?, ?, ?);");
    stmt.Bind(1, peer.toString());
    stmt.Bind(2, email);
    stmt.Bind(3, lastOnline);
    stmt.Bind(4, name);
    stmt.Bind(5, location);
    stmt.Bind(6, gmtOffset);
    return stmt.ExecuteUpdate() == 1;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

// The order of the strings differs from peerAdd and peerUpdate: location comes before name here
// and after it there. Both are strings, so the compiler does not notice a swap. When the peer is
// not found, the output arguments keep their values.
bool ConfigDb::peerGet(const Data::PeerID& peer, std::string& email, std::string& lastOnline,
                       std::string& location, std::string& name, int& gmtOffset) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format("select * from PEER where PEERID = '%q';", peer.toString().c_str());
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    if (!rs.NextRow()) return false;
    email = rs.GetString("EMAILID");
    lastOnline = rs.GetString("LASTONLINE");
    location = rs.GetString("LOCATION");
    name = rs.GetString("NAME");
    gmtOffset = rs.GetInt("GMTOFFSET");
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

// Replaces all details of an existing peer and does not insert: an unknown peer changes no row and
// gives false.
bool ConfigDb::peerUpdate(const Data::PeerID& peer, const std::string& email,
                          const std::string& lastOnline, const std::string& name,
                          const std::string& location, int gmtOffset) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3Statement stmt = m_db->PrepareStatement(
        "update PEER set EMAILID = ?, LASTONLINE = ?, NAME = ?, LOCATION = ?, GMTOFFSET = ? "
        "where PEERID = ?;");
    stmt.Bind(1, email);
    stmt.Bind(2, lastOnline);
    stmt.Bind(3, name);
    stmt.Bind(4, location);
    stmt.Bind(5, gmtOffset);
    stmt.Bind(6, peer.toString());
    return stmt.ExecuteUpdate() == 1;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

}  // namespace Nelvor::Misc
