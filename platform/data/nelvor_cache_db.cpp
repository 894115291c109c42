// data/nelvor_cache_db.cpp: the per-folder media cache database.
#include "platform/data/nelvor_cache_db.h"

#include <Poco/File.h>
#include <Poco/Logger.h>

#include <sstream>

#include "os/file_attributes.h"
#include "platform/data/raw_data.h"
#include "platform/data/variant.h"
#include "platform/util/path.h"
#include "platform/util/system_folders.h"
#include "platform/wxsqlite3/database.h"
#include "platform/wxsqlite3/exception.h"
#include "platform/wxsqlite3/result_set.h"
#include "platform/wxsqlite3/statement.h"

namespace Nelvor::Data {

namespace {

// The row fields stored in METADATA besides PATH, TYPE, EXTENSION and MODIFIED.
const char* const kMetadataFields[] = {"TITLE",     "ARTIST",   "ALBUM",   "TRACK",
                                       "YEAR",      "GENRE",    "COMMENT", "DESCRIPTION",
                                       "COPYRIGHT", "DURATION", "RATING",  "DRM"};

// A single-quoted SQL literal, every single quote doubled.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

Poco::Logger& root() { return Poco::Logger::root(); }

}  // namespace

// The ending separator matters because initDB() appends the file name straight to m_folder.
NelvorCacheDB::NelvorCacheDB(const std::string& folder) {
  Util::addEndingSeparator(folder, m_folder);
  initDB();
}

NelvorCacheDB::~NelvorCacheDB() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_cacheDb) {
    try {
      m_cacheDb->Close();
    } catch (const wxSQLite3Exception&) {
    }
  }
}

// The mutex is recursive because the version methods called from here lock it again on the same
// thread. Tables are created only when absent, so reopening a folder keeps its cached rows. False
// means that a database call failed or that the version is not kVersion after the updates.
bool NelvorCacheDB::initDB() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  try {
    m_cacheDb = std::make_shared<wxSQLite3Database>();
    if (!m_folder.empty()) Poco::File(Util::nativePath(m_folder)).createDirectories();
    std::string file = Util::nativePath(m_folder + kFileName);
    m_cacheDb->Open(file, "");
    // With no waiting time, a statement that meets a lock held by another connection fails at
    // once, and an add or get then answers false or null instead of stalling.
    m_cacheDb->SetBusyTimeout(0);
    if (!m_cacheDb->TableExists("THUMBNAIL", "main")) {
      m_cacheDb->ExecuteUpdate(
          "CREATE TABLE THUMBNAIL (IMAGEPATH TEXT PRIMARY KEY, THUMBIMAGE BLOB, SIZE integer, "
          "MODIFIED TEXT)");
    }
    if (!m_cacheDb->TableExists("SLIDEIMAGE", "main")) {
      m_cacheDb->ExecuteUpdate(
          "CREATE TABLE SLIDEIMAGE (IMAGEPATH TEXT PRIMARY KEY, SLIDE BLOB, SIZE integer, "
          "MODIFIED TEXT)");
    }
    if (!m_cacheDb->TableExists("METADATA", "main")) {
      m_cacheDb->ExecuteUpdate(
          "CREATE TABLE METADATA (PATH TEXT PRIMARY KEY, TITLE TEXT, ARTIST TEXT, ALBUM TEXT, "
          "TRACK TEXT, YEAR TEXT, GENRE TEXT, COMMENT TEXT, DESCRIPTION TEXT, COPYRIGHT TEXT, "
          "DURATION TEXT, RATING TEXT, TYPE TEXT, EXTENSION TEXT, MODIFIED TEXT, DRM TEXT)");
    }
    if (!m_cacheDb->TableExists("VERSION", "main")) {
      m_cacheDb->ExecuteUpdate(
          "CREATE TABLE VERSION (VERSIONID INTEGER PRIMARY KEY, STATUS TEXT, NOTES TEXT)");
      // The METADATA definition above already has the DRM column, so a new file is stamped with
      // kVersion right away. Starting it at an older number would make doVersionUpdates() try to
      // add the column a second time.
      setVersionInfo(kVersion, "OK", "");
    }
    // A file with a higher version, or one whose version cannot be read (-1), is refused here,
    // before its attributes and permissions are touched.
    if (doVersionUpdates() != kVersion) return false;
    (void)hx::os::DefaultFileAttributes().SetHidden(file, true);
    Util::setCustomPermissions(file, true);
    return true;
  } catch (const wxSQLite3Exception& e) {
    root().error(e.GetMessage() + " for path: " + m_folder);
    return false;
  }
}

// Moves the file up one version at a time and reads the number again before each step, so a file
// at 1 passes through 2 to 3 in one call. Higher numbers and -1 match no step and are returned as
// they are.
int NelvorCacheDB::doVersionUpdates() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  std::string status;
  std::string notes;
  if (getVersionInfo(status, notes) == 1) setVersionInfo(2, "OK", "Updated");
  if (getVersionInfo(status, notes) == 2) {
    try {
      m_cacheDb->ExecuteUpdate("ALTER TABLE METADATA ADD COLUMN DRM TEXT");
      // ADD COLUMN leaves null in existing rows; they get the empty text that addMediaMetaData()
      // also stores for a field the row lacks.
      m_cacheDb->ExecuteUpdate("UPDATE METADATA SET DRM = ''");
    } catch (const wxSQLite3Exception&) {
      root().error("Cache DB Exception updating to version 2... for " + m_folder);
    }
    setVersionInfo(3, "OK", "Updated");
  }
  return getVersionInfo(status, notes);
}

// -1 stands for both an empty VERSION table and a failed query.
int NelvorCacheDB::getVersionInfo(std::string& status, std::string& notes) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  try {
    wxSQLite3ResultSet rows = m_cacheDb->ExecuteQuery("SELECT * FROM VERSION");
    if (!rows.NextRow()) return -1;
    int version = rows.GetInt("VERSIONID");
    status = rows.GetString("STATUS");
    notes = rows.GetString("NOTES");
    return version;
  } catch (const wxSQLite3Exception& e) {
    root().error(e.GetMessage());
    return -1;
  }
}

bool NelvorCacheDB::setVersionInfo(int version, const std::string& status,
                                   const std::string& notes) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  try {
    // The version number is itself the primary key, so inserting 3 beside 2 would give two rows,
    // while getVersionInfo() reads just one. Clearing the table first prevents that.
    m_cacheDb->ExecuteUpdate("DELETE FROM VERSION");
    m_cacheDb->ExecuteUpdate("INSERT INTO VERSION (VERSIONID, STATUS, NOTES) VALUES (" +
                             std::to_string(version) + ", " + quoted(status) + ", " +
                             quoted(notes) + ")");
    return true;
  } catch (const wxSQLite3Exception& e) {
    root().error(e.GetMessage());
    return false;
  }
}

// Table and column names cannot be bound as parameters, so they are joined into the statement;
// both callers pass fixed texts. This is a plain INSERT: a key already present violates the
// primary key, the old row stays and the result is false, so replacing an image takes a delete
// first.
bool NelvorCacheDB::addImage(const char* table, const char* column, const std::string& key,
                             const std::shared_ptr<RawData>& image, const std::string& modified) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Bind takes the length as an int, so a larger image is turned away before the cast below could
  // change its size.
  if (!image || image->getTotalBytes() > static_cast<std::uint64_t>(INT32_MAX)) return false;
  try {
    wxSQLite3Statement insert =
        m_cacheDb->PrepareStatement(std::string("INSERT INTO ") + table + " (IMAGEPATH, " + column +
                                    ", SIZE, MODIFIED) VALUES (?, ?, ?, ?)");
    int size = static_cast<int>(image->getTotalBytes());
    insert.Bind(1, key);
    insert.Bind(2, image->getRawData(), size);
    insert.Bind(3, size);
    insert.Bind(4, modified);
    return insert.ExecuteUpdate() == 1;
  } catch (const wxSQLite3Exception&) {
    return false;
  }
}

bool NelvorCacheDB::addThumbImage(const std::string& key, const std::shared_ptr<RawData>& image,
                                  const std::string& modified) {
  return addImage("THUMBNAIL", "THUMBIMAGE", key, image, modified);
}

bool NelvorCacheDB::addSlideImage(const std::string& key, const std::shared_ptr<RawData>& image,
                                  const std::string& modified) {
  return addImage("SLIDEIMAGE", "SLIDE", key, image, modified);
}

// Null means no such row or a failed query. A stored image of length 0 still gives a RawData, only
// an empty one.
std::shared_ptr<RawData> NelvorCacheDB::getImage(const char* table, const char* column,
                                                 const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  try {
    wxSQLite3ResultSet rows = m_cacheDb->ExecuteQuery(std::string("SELECT * FROM ") + table +
                                                      " WHERE IMAGEPATH = " + quoted(key));
    if (!rows.NextRow()) return nullptr;
    int length = 0;
    const unsigned char* bytes = rows.GetBlob(column, length);
    // The blob belongs to the result set, which is gone once this method returns, so the bytes are
    // copied. A negative length becomes 0 first, since -1 cast to 64 unsigned bits would be 2^64 -
    // 1.
    return std::make_shared<RawData>(bytes, static_cast<std::uint64_t>(length < 0 ? 0 : length),
                                     true);
  } catch (const wxSQLite3Exception&) {
    return nullptr;
  }
}

std::shared_ptr<RawData> NelvorCacheDB::getThumbImage(const std::string& key) {
  return getImage("THUMBNAIL", "THUMBIMAGE", key);
}

std::shared_ptr<RawData> NelvorCacheDB::getSlideImage(const std::string& key) {
  return getImage("SLIDEIMAGE", "SLIDE", key);
}

// columns and values grow side by side, so each name needs its value added at the same place. As
// with images, a path already present makes the INSERT fail and the result false.
bool NelvorCacheDB::addMediaMetaData(const std::string& path, VariantRow& row,
                                     const std::string& type, const std::string& extension,
                                     const std::string& modified) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  try {
    std::string columns = "PATH";
    std::string values = quoted(path);
    for (const char* name : kMetadataFields) {
      std::string text;
      if (const VariantField* field = row.find(name)) {
        std::ostringstream os;
        // The stored text is what toHTML() writes, whatever the type of the field, and
        // getMediaMetaData() hands it back as a text field.
        field->toHTML(os);
        text = os.str();
      }
      columns += std::string(", ") + name;
      values += ", " + quoted(text);
    }
    columns += ", TYPE, EXTENSION, MODIFIED";
    values += ", " + quoted(type) + ", " + quoted(extension) + ", " + quoted(modified);
    m_cacheDb->ExecuteUpdate("INSERT INTO METADATA (" + columns + ") VALUES (" + values + ")");
    return true;
  } catch (const wxSQLite3Exception&) {
    return false;
  }
}

// type, extension and modified come back through their own arguments and not in row. Use the
// outputs only after true: without a matching row they are left as they were.
bool NelvorCacheDB::getMediaMetaData(const std::string& path, VariantRow& row, std::string& type,
                                     std::string& extension, std::string& modified) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  try {
    wxSQLite3ResultSet rows =
        m_cacheDb->ExecuteQuery("SELECT * FROM METADATA WHERE PATH = " + quoted(path));
    if (!rows.NextRow()) return false;
    row.setVariantField("PATH", VariantField(rows.GetString("PATH")));
    for (const char* name : kMetadataFields) {
      row.setVariantField(name, VariantField(rows.GetString(name)));
    }
    type = rows.GetString("TYPE");
    extension = rows.GetString("EXTENSION");
    modified = rows.GetString("MODIFIED");
    return true;
  } catch (const wxSQLite3Exception&) {
    return false;
  }
}

// An entry counts as present only if its stored modified text is exactly the one asked for. With
// t1 stored, t1 gives true and t2 false, whichever is later. The outdated row still holds its key,
// so it has to be deleted before a new one can be added.
bool NelvorCacheDB::isPresent(const char* table, const char* keyColumn, const std::string& key,
                              const std::string& modified, bool anyWhenEmpty) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  try {
    wxSQLite3ResultSet rows = m_cacheDb->ExecuteQuery(std::string("SELECT * FROM ") + table +
                                                      " WHERE " + keyColumn + " = " + quoted(key));
    if (!rows.NextRow()) return false;
    // Only isThumbPresent() passes true, so an empty modified text accepts a thumbnail of any age.
    // For slides and metadata it matches only a row stored with empty text.
    if (anyWhenEmpty && modified.empty()) return true;
    return rows.GetString("MODIFIED") == modified;
  } catch (const wxSQLite3Exception&) {
    return false;
  }
}

bool NelvorCacheDB::isThumbPresent(const std::string& key, const std::string& modified) {
  return isPresent("THUMBNAIL", "IMAGEPATH", key, modified, true);
}

bool NelvorCacheDB::isSlidePresent(const std::string& key, const std::string& modified) {
  return isPresent("SLIDEIMAGE", "IMAGEPATH", key, modified, false);
}

bool NelvorCacheDB::isMediaMetaDataPresent(const std::string& path, const std::string& modified) {
  return isPresent("METADATA", "PATH", path, modified, false);
}

// Deleting a key that is not there is no error, as the DELETE then just affects no rows. Callers
// get no result, so a failure shows only in the log, where operation names the public method.
void NelvorCacheDB::deleteRow(const char* table, const char* keyColumn, const std::string& key,
                              const char* operation) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  try {
    m_cacheDb->ExecuteUpdate(std::string("DELETE FROM ") + table + " WHERE " + keyColumn + " = " +
                             quoted(key));
  } catch (const wxSQLite3Exception& e) {
    root().error(std::string("Nelvor::Data::NelvorCacheDB::") + operation + " - Exception : [" +
                 e.GetMessage() + "]");
  }
}

void NelvorCacheDB::deleteThumbImage(const std::string& key) {
  deleteRow("THUMBNAIL", "IMAGEPATH", key, "deleteThumbImage");
}

void NelvorCacheDB::deleteSlideImage(const std::string& key) {
  deleteRow("SLIDEIMAGE", "IMAGEPATH", key, "deleteSlideImage");
}

void NelvorCacheDB::deleteMediaMetaData(const std::string& path) {
  deleteRow("METADATA", "PATH", path, "deleteMediaMetaData");
}

}  // namespace Nelvor::Data
