// data/favorite_list_record.h: one favourite list, as plug-ins exchange it.
#pragma once

#include <string>

namespace Nelvor::Data {

// A plain copyable value with no link to the database. The id stays 0 unless the three-argument
// constructor or setID supplies one.
class FavoriteListRecord {
 public:
  FavoriteListRecord() = default;
  FavoriteListRecord(const std::string& name, int parentId);
  FavoriteListRecord(int id, const std::string& name, int parentId);
  FavoriteListRecord(const FavoriteListRecord&) = default;
  FavoriteListRecord& operator=(const FavoriteListRecord&) = default;

  int getID() const { return m_id; }
  const std::string& getName() const { return m_name; }
  int getParentID() const { return m_parentId; }
  // Lets a record built without an id receive one later; name and parent have no setters.
  void setID(int id) { m_id = id; }

  // "<favoritelistrec><id>..</id><name>..</name><parentid>..</parentid></favoritelistrec>",
  // the name escaped.
  std::string toXML() const;

 private:
  int m_id = 0;
  std::string m_name;
  int m_parentId = 0;
};

}  // namespace Nelvor::Data
