// Stand-ins of the libraries' declarations that the narrow-call check knows by name.
#pragma once
#include <cstdio>
#include <string>

namespace rocksdb {
struct Options {};
struct Status {};
class DB {
 public:
  static Status Open(const Options& options, const std::string& name, DB** db);
};
Status DestroyDB(const std::string& name, const Options& options);
}  // namespace rocksdb

class LibRaw {
 public:
  int open_file(const char* name);
  int open_file(const wchar_t* name);
};

class TiXmlDocument {
 public:
  bool LoadFile(const char* name);
  bool LoadFile(const std::string& name);
  bool LoadFile(FILE* file);
  bool SaveFile(const char* name) const;
};

namespace YAML {
struct Node {};
Node LoadFile(const std::string& name);
}  // namespace YAML
