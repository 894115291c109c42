// data/variant.h: the library's data model: typed fields, rows of named fields, tables of rows.
//
// VariantField holds one value of eight alternatives (bool, int, double, string, int64, uint64,
// uint32, binary) or nothing; VariantRow maps names to fields and VariantTable names to rows, both
// in byte-wise name order, which the binary and XML forms follow. Binary fields share their buffer
// with every copy. Typed getters on an empty field or another alternative fail POCO's assertion
// (Poco::AssertionViolationException). Value types without locks: one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <variant>

#include "platform/data/raw_data.h"

class TiXmlElement;

namespace Nelvor::Data {

class VariantField {
 public:
  // Alternatives in tag order; the binary form writes the index as the type tag.
  using Value = std::variant<bool, int, double, std::string, std::int64_t, std::uint64_t,
                             unsigned int, std::shared_ptr<RawData>>;
  enum Tag { kBool = 0, kInt, kDouble, kString, kInt64, kUInt64, kUInt32, kBinary };

  VariantField();
  VariantField(bool value);
  VariantField(int value);
  VariantField(double value);
  VariantField(const std::string& value);
  VariantField(const char* value);
  VariantField(std::int64_t value);
  VariantField(std::uint64_t value);
  VariantField(unsigned int value);
  // Shares the buffer; a null handle is taken as an empty buffer.
  VariantField(const std::shared_ptr<RawData>& value);

  bool getBool();
  int getInt();
  double getDouble();
  std::string getString();
  std::int64_t getInt64();
  std::uint64_t getUInt64();
  unsigned int getUInt32();
  std::shared_ptr<RawData>& getRawData();

  const Value& getImpl() const { return value_; }
  bool isEmpty() const { return empty_; }
  // Size in bytes of the binary form.
  std::uint64_t getSize();

  bool read(std::shared_ptr<RawData>& data);
  bool write(std::shared_ptr<RawData>& data);

  void toString(std::ostream& os) const;
  void toHTML(std::ostream& os) const;

 private:
  Value value_ = false;
  bool empty_ = true;
};

class VariantRow {
 public:
  using Map = std::map<std::string, VariantField>;

  VariantRow();
  VariantRow(const VariantRow& other);
  VariantRow& operator=(const VariantRow& other);

  VariantField& operator[](const std::string& name);
  VariantField& getVariantField(const std::string& name);
  void setVariantField(const std::string& name, const VariantField& field);
  VariantField* find(const std::string& name);
  const VariantField* find(const std::string& name) const;
  bool hasField(std::string name) const;
  void clear();
  int getNumFields();

  VariantField* getFirstField();
  VariantField* getNextField();
  const std::string* getFirstIndex();
  const std::string* getNextIndex();
  const std::string* removeCurrentEntry();

  std::uint64_t getSize();

  bool read(std::shared_ptr<RawData>& data);
  bool write(std::shared_ptr<RawData>& data);
  bool read(const std::string& path);
  bool write(const std::string& path);
  bool toXML(TiXmlElement* parent);
  bool fromXML(TiXmlElement* element);

  void toString(std::ostream& os) const;
  void toHTML(std::ostream& os) const;

  const Map& entries() const { return fields_; }

 private:
  Map fields_;
  Map::iterator cursor_;
  bool cursorSet_ = false;
};

class VariantTable {
 public:
  using Map = std::map<std::string, VariantRow>;

  VariantTable();
  VariantTable(const VariantTable& other);
  VariantTable& operator=(const VariantTable& other);

  VariantRow& operator[](const std::string& name);
  VariantRow& getVariantRow(const std::string& name);
  void setVariantRow(const std::string& name, const VariantRow& row);
  void addRow(const std::string& name);
  void deleteRow(const std::string& name);
  bool hasRow(std::string name) const;
  void clearAll();

  VariantRow* getFirstRow();
  VariantRow* getNextRow();
  const std::string* getFirstRowName();
  const std::string* getNextRowName();

  std::uint64_t getSize();

  bool read(std::shared_ptr<RawData>& data);
  bool write(std::shared_ptr<RawData>& data);
  bool read(const std::string& path);
  bool write(const std::string& path);
  std::string toXML();
  std::string toXMLbyName(const std::string& name);

  void toString(std::ostream& os) const;
  void toHTML(std::ostream& os) const;

  const Map& rows() const { return rows_; }

 private:
  Map rows_;
  Map::iterator rowCursor_;
  bool rowCursorSet_ = false;
  Map::iterator nameCursor_;
  bool nameCursorSet_ = false;
};

}  // namespace Nelvor::Data
