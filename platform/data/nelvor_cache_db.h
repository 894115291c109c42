// data/nelvor_cache_db.h: the media cache database of one folder ("nelvor.db").
//
// Keeps the thumbnails, slide images and media metadata the media job made for the files of a
// folder. The constructor opens or creates the file (and the folder) and brings it to schema
// version 3. Database errors never leave an operation: they give false, an empty pointer or a
// log line. Every operation holds the object's recursive mutex.
#pragma once

#include <memory>
#include <string>

#include "platform/misc/sqlite_db.h"

namespace Nelvor::Data {

class RawData;
class VariantRow;

class NelvorCacheDB : public Misc::SqliteDB {
 public:
  static constexpr const char* kFileName = "nelvor.db";
  static constexpr int kVersion = 3;

  // The folder in Windows form; a folder that cannot be created throws POCO's file exception.
  explicit NelvorCacheDB(const std::string& folder);
  ~NelvorCacheDB() override;

  bool initDB() override;

  bool addThumbImage(const std::string& key, const std::shared_ptr<RawData>& image,
                     const std::string& modified);
  bool addSlideImage(const std::string& key, const std::shared_ptr<RawData>& image,
                     const std::string& modified);
  bool addMediaMetaData(const std::string& path, VariantRow& row, const std::string& type,
                        const std::string& extension, const std::string& modified);
  std::shared_ptr<RawData> getThumbImage(const std::string& key);
  std::shared_ptr<RawData> getSlideImage(const std::string& key);
  bool getMediaMetaData(const std::string& path, VariantRow& row, std::string& type,
                        std::string& extension, std::string& modified);
  bool isThumbPresent(const std::string& key, const std::string& modified);
  bool isSlidePresent(const std::string& key, const std::string& modified);
  bool isMediaMetaDataPresent(const std::string& path, const std::string& modified);
  void deleteThumbImage(const std::string& key);
  void deleteSlideImage(const std::string& key);
  void deleteMediaMetaData(const std::string& path);

  // The folder with one trailing backslash.
  const std::string& folder() const { return m_folder; }

 private:
  int doVersionUpdates();
  int getVersionInfo(std::string& status, std::string& notes);
  bool setVersionInfo(int version, const std::string& status, const std::string& notes);
  bool addImage(const char* table, const char* column, const std::string& key,
                const std::shared_ptr<RawData>& image, const std::string& modified);
  std::shared_ptr<RawData> getImage(const char* table, const char* column, const std::string& key);
  bool isPresent(const char* table, const char* keyColumn, const std::string& key,
                 const std::string& modified, bool anyWhenEmpty);
  void deleteRow(const char* table, const char* keyColumn, const std::string& key,
                 const char* operation);

  std::shared_ptr<wxSQLite3Database> m_cacheDb;
  std::string m_folder;
};

}  // namespace Nelvor::Data
