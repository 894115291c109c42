// ConfigDb: favourite lists and their entries.
#include <mutex>

#include "platform/misc/config_db.h"
#include "platform/misc/config_db_internal.h"
#include "platform/misc/xml_text.h"
#include "platform/util/file_listing.h"
#include "platform/wxsqlite3/database.h"

namespace Nelvor::Misc {

using configdb::logFailure;

namespace {

// Manages favourite lists in FAVORITE_LISTS and their entries in FAVORITE_RECORD_DATA, tied
// together by FAVORITELISTID. Entries are shown by ORDERING: setFavorite appends or places one,
// updateFavoriteOrder makes room for a moved one, and unsetFavorite closes the gaps again.
// Listings are returned as XML, with each entry's text produced by a replaceable builder function.
// The database calls share m_mutex, while the builder has this separate process-wide mutex.
// Exceptions are logged under the method's name and turned into false, zero, an empty string or an
// empty XML element.
std::mutex g_builderMutex;
// Shared by all ConfigDb objects and guarded by g_builderMutex. While it is empty, the default
// writer is used.
ConfigDb::FileEntryBuilder g_fileEntryBuilder;

// The installed builder, else the file listings' own entry writer.
ConfigDb::FileEntryBuilder fileEntryBuilder() {
  std::lock_guard lock(g_builderMutex);
  // The copy is made under the lock and called after it is released, so a listing in progress
  // keeps its builder even if another thread installs a new one.
  if (g_fileEntryBuilder) return g_fileEntryBuilder;
  return &Util::getFileEntryXML;
}

}  // namespace

// Passing an empty builder brings back the default writer. Listings that have already fetched
// their builder are not affected.
void ConfigDb::setFileEntryBuilder(FileEntryBuilder builder) {
  std::lock_guard lock(g_builderMutex);
  g_fileEntryBuilder = std::move(builder);
}

// Creates the list with PARENTID -1. It does not look for a list of the same name;
// doesFavoriteListExist answers that beforehand. The id argument is written only when a row was
// inserted.
bool ConfigDb::addFavoriteList(const std::string& name, const std::string& type, int& id) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format("insert into FAVORITE_LISTS (NAME, PARENTID, TYPE) values ('%q', '%d', '%q');",
               name.c_str(), -1, type.c_str());
    if (m_db->ExecuteUpdate(sql) > 0) id = static_cast<int>(m_db->GetLastRowId());
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure("addFavoriteList", e);
    return false;
  }
}

// Empties the list but keeps its row in FAVORITE_LISTS. The result is true even if there was
// nothing to delete.
bool ConfigDb::deleteAllFavoritesInList(int listId) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format("delete from FAVORITE_RECORD_DATA WHERE FAVORITELISTID='%d';", listId);
    m_db->ExecuteUpdate(sql);
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure("deleteAllFavoritesInList", e);
    return false;
  }
}

bool ConfigDb::deleteFavoriteList(int listId) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3StatementBuffer sql;
    // Entries go before the list itself. If the second statement fails, what remains is an empty
    // list, not entries pointing at a list that is gone.
    sql.Format("delete from FAVORITE_RECORD_DATA WHERE FAVORITELISTID='%d';", listId);
    m_db->ExecuteUpdate(sql);
    sql.Format("DELETE FROM FAVORITE_LISTS WHERE ID='%d';", listId);
    m_db->ExecuteUpdate(sql);
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure("deleteFavoriteList", e);
    return false;
  }
}

// Compares the path with the NAME column as exact text, within this one list.
bool ConfigDb::doesFavoriteExist(int listId, const std::string& path) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format("select * from FAVORITE_RECORD_DATA where FAVORITELISTID='%d' AND NAME='%q';",
               listId, path.c_str());
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    return rs.NextRow();
  } catch (const wxSQLite3Exception& e) {
    logFailure("doesFavoriteExist", e);
    return false;
  }
}

bool ConfigDb::doesFavoriteListExist(const std::string& name, int& id) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  // Set only once the database is known to be there: an absent database leaves id as it was, while
  // a name that is not found gives -1.
  id = -1;
  try {
    wxSQLite3StatementBuffer sql;
    // The list's type plays no part in the match. If several lists share the name, the first row
    // SQLite returns supplies the ID.
    sql.Format("select * FROM FAVORITE_LISTS where NAME='%q';", name.c_str());
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    if (!rs.NextRow()) return false;
    id = rs.GetInt("ID");
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure("doesFavoriteListExist", e);
    return false;
  }
}

// An unknown list and a failed query both give an empty string, the same as a list whose TYPE is
// empty.
std::string ConfigDb::getFavoriteListType(int listId) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return "";
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format("select TYPE from FAVORITE_LISTS where ID='%d';", listId);
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    return rs.NextRow() ? rs.GetAsString(0) : "";
  } catch (const wxSQLite3Exception& e) {
    logFailure("getFavoriteListType", e);
    return "";
  }
}

std::string ConfigDb::getFavoriteListsXML(const std::string& type) {
  static const std::string kEmpty = "<favoritelists></favoritelists>";
  std::lock_guard lock(m_mutex);
  if (!m_db) return kEmpty;
  try {
    wxSQLite3StatementBuffer sql;
    // "all" is a keyword that drops the type condition. Any other value, the empty string
    // included, must equal TYPE exactly.
    if (type == "all") {
      sql.Format("select * from FAVORITE_LISTS ORDER BY ID DESC;");
    } else {
      sql.Format("select * from FAVORITE_LISTS WHERE TYPE='%q' ORDER BY ID DESC;", type.c_str());
    }
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    std::string xml = "<favoritelists>";
    while (rs.NextRow()) {
      const std::string name = rs.GetString("NAME");
      // The list named "Recent" is hidden only when the caller asks for the empty type; "all"
      // still shows it.
      if (type.empty() && name == "Recent") continue;
      const int id = rs.GetInt("ID");
      wxSQLite3StatementBuffer count;
      // Runs once for each list while the outer result set is still open, which SQLite allows on
      // one connection.
      count.Format("select COUNT(*) from FAVORITE_RECORD_DATA where FAVORITELISTID = '%d';", id);
      xml += "<favoritelist><id>" + std::to_string(id) + "</id><name>" + encodeXml(name) +
             "</name><parentid>" + rs.GetAsString("PARENTID") + "</parentid><type>" +
             encodeXml(rs.GetString("TYPE")) + "</type><count>" +
             std::to_string(m_db->ExecuteScalar(count)) + "</count></favoritelist>";
    }
    return xml + "</favoritelists>";
  } catch (const wxSQLite3Exception& e) {
    logFailure("getFavoriteListsXML", e);
    return kEmpty;
  }
}

// Zero stands for an empty list, an unknown list and a failed query alike.
int ConfigDb::getFavoriteRecordsCount(int listId) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return 0;
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format("select COUNT(*) from FAVORITE_RECORD_DATA where FAVORITELISTID = '%d';", listId);
    return m_db->ExecuteScalar(sql);
  } catch (const wxSQLite3Exception& e) {
    logFailure("getFavoriteRecordsCount", e);
    return 0;
  }
}

std::string ConfigDb::getFavoriteRecordsXML(int listId, const std::string& filter, bool ascending,
                                            bool flag) {
  static const std::string kEmpty = "<entries></entries>";
  std::lock_guard lock(m_mutex);
  if (!m_db) return kEmpty;
  try {
    // Takes m_mutex a second time on this thread, so the mutex must stay recursive. The answer
    // reaches the builder inverted, as true for a list that is not a playlist.
    const bool playlist = getFavoriteListType(listId) == "playlist";
    wxSQLite3StatementBuffer sql;
    // ORDERING always ascends; the ascending argument only settles ties by ID. With (ID 3,
    // ORDERING 0), (ID 8, ORDERING 0) and (ID 5, ORDERING 1), true gives 3, 8, 5 and false gives
    // 8, 3, 5. The suffix is fixed text, so plain %s is enough.
    sql.Format(
        "select * from FAVORITE_RECORD_DATA where FAVORITELISTID='%d' ORDER BY ORDERING "
        "ASC%s",
        listId, ascending ? ",ID ASC;" : ",ID DESC;");
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    const FileEntryBuilder builder = fileEntryBuilder();
    std::string xml = "<entries>";
    while (rs.NextRow()) {
      if (!builder) continue;
      // The filter is not applied in the SQL but handed to the builder. The builder runs with
      // m_mutex held, so it must not wait for another thread that needs this object.
      xml += builder(rs.GetString("NAME"), listId, rs.GetInt("ID"), rs.GetInt("ORDERING"), filter,
                     !playlist, flag);
    }
    return xml + "</entries>";
  } catch (const wxSQLite3Exception& e) {
    logFailure("getFavoriteRecordsXML", e);
    return kEmpty;
  }
}

// An ordering of 0 means append. Other values are stored as given without shifting existing
// entries, and the path is not checked for duplicates; doesFavoriteExist can be asked first.
bool ConfigDb::setFavorite(int listId, const std::string& path, int ordering) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3StatementBuffer sql;
    if (ordering == 0) {
      sql.Format(
          "select * from FAVORITE_RECORD_DATA where FAVORITELISTID='%d' ORDER BY ORDERING "
          "DESC LIMIT 1;",
          listId);
      wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
      // With a highest ORDERING of 4 the new entry gets 5. An empty list has no row here, so its
      // first entry keeps 0.
      if (rs.NextRow()) ordering = rs.GetInt("ORDERING") + 1;
    }
    sql.Format(
        "insert into FAVORITE_RECORD_DATA (FAVORITELISTID, NAME, ORDERING) values ('%d', "
        "'%q', '%d');",
        listId, path.c_str(), ordering);
    m_db->ExecuteUpdate(sql);
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure("setFavorite", e);
    return false;
  }
}

// Keeps the entries with the highest IDs, whatever their ORDERING. With IDs 4, 7 and 9 and a count
// of 2, the subquery yields 9 and 7, so 4 is deleted. A count of 0 empties the list; a negative
// one is no limit to SQLite and deletes nothing. ORDERING is not renumbered.
bool ConfigDb::trimFavoriteRecords(int listId, int countToKeep) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format(
        "delete from FAVORITE_RECORD_DATA WHERE FAVORITELISTID='%d' AND ID NOT IN (SELECT "
        "ID FROM FAVORITE_RECORD_DATA WHERE FAVORITELISTID='%d' ORDER BY ID DESC LIMIT "
        "'%d');",
        listId, listId, countToKeep);
    m_db->ExecuteUpdate(sql);
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure("trimFavoriteRecords", e);
    return false;
  }
}

bool ConfigDb::unsetFavorite(int listId, const std::string& path) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3StatementBuffer sql;
    // Removes every entry with this path, so duplicates go together.
    sql.Format("delete from FAVORITE_RECORD_DATA where FAVORITELISTID='%d' AND NAME='%q';", listId,
               path.c_str());
    m_db->ExecuteUpdate(sql);
    sql.Format(
        "select * from FAVORITE_RECORD_DATA where FAVORITELISTID='%d' ORDER BY ORDERING "
        "ASC;",
        listId);
    std::vector<int> ids;
    {
      // The IDs are gathered and the result set closed before the updates start, because changing
      // ORDERING while a query sorted by it is open could disturb the rows still to come.
      wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
      while (rs.NextRow()) ids.push_back(rs.GetInt("ID"));
    }
    // Renumbers from 0 without gaps: if the entry at 1 is removed from 0, 1, 2, 3, the remaining
    // 0, 2, 3 become 0, 1, 2. This also runs when no entry matched the path.
    for (size_t i = 0; i < ids.size(); ++i) {
      sql.Format("UPDATE FAVORITE_RECORD_DATA SET ORDERING='%d' where ID='%d';",
                 static_cast<int>(i), ids[i]);
      m_db->ExecuteUpdate(sql);
    }
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure("unsetFavorite", e);
    return false;
  }
}

// Changes the name only, without checking whether another list has it. An unknown list ID still
// gives true.
bool ConfigDb::updateFavoriteList(int listId, const std::string& name) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format("UPDATE FAVORITE_LISTS SET NAME ='%q' where ID='%d';", name.c_str(), listId);
    m_db->ExecuteUpdate(sql);
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure("updateFavoriteList", e);
    return false;
  }
}

// Moves one entry to the given position and pushes those at or after it up by one. With A0, B1,
// C2, D3, moving D to 1 gives A0, D1, B2, C3. Moving A to 2 gives B1, A2, C3, D4: position 0 is
// left vacant, which does no harm because listings depend only on relative order. The next
// unsetFavorite closes such gaps.
bool ConfigDb::updateFavoriteOrder(int listId, const std::string& path, int ordering) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format("select * from FAVORITE_RECORD_DATA where FAVORITELISTID='%d' AND NAME='%q';",
               listId, path.c_str());
    int moved = -1;
    {
      wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
      while (rs.NextRow()) moved = rs.GetInt("ID");
    }
    // A path that is not in the list is reported as false, before any row is changed.
    if (moved == -1) return false;
    sql.Format(
        "select * from FAVORITE_RECORD_DATA where FAVORITELISTID='%d' ORDER BY ORDERING "
        "ASC;",
        listId);
    std::vector<std::pair<int, int>> entries;  // (ID, ORDERING)
    {
      wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
      while (rs.NextRow()) entries.emplace_back(rs.GetInt("ID"), rs.GetInt("ORDERING"));
    }
    // Works on the values read beforehand, so an entry already shifted is not met again and
    // shifted twice.
    for (const auto& [id, current] : entries) {
      int next = current;
      if (id == moved) {
        next = ordering;
      } else if (current >= ordering) {
        next = current + 1;
      } else {
        continue;
      }
      sql.Format("UPDATE FAVORITE_RECORD_DATA SET ORDERING='%d' where ID='%d';", next, id);
      m_db->ExecuteUpdate(sql);
    }
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure("updateFavoriteOrder", e);
    return false;
  }
}

}  // namespace Nelvor::Misc
