#include "platform/data/variant.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>

#include <iomanip>

namespace Nelvor::Data {

namespace {
[[noreturn]] void wrongAlternative(int line) {
  Poco::Bugcheck::assertion("false", "Variant", line);
  throw Poco::AssertionViolationException("false");  // not reached: assertion() throws
}

template <typename T>
T& alternative(VariantField::Value& value, bool empty, int line) {
  if (empty || !std::holds_alternative<T>(value)) wrongAlternative(line);
  return std::get<T>(value);
}

// Writes the bare value as the stream writes it; a binary field as "[BinaryData]".
void writeValue(std::ostream& os, const VariantField::Value& value) {
  std::visit(
      [&os](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::shared_ptr<RawData>>) {
          os << "[BinaryData]";
        } else if constexpr (std::is_same_v<T, bool>) {
          os << (v ? 1 : 0);
        } else {
          os << v;
        }
      },
      value);
}
}  // namespace

// ---- VariantField ----

VariantField::VariantField() = default;
VariantField::VariantField(bool value) : value_(value), empty_(false) {}
VariantField::VariantField(int value) : value_(value), empty_(false) {}
VariantField::VariantField(double value) : value_(value), empty_(false) {}
VariantField::VariantField(const std::string& value) : value_(value), empty_(false) {}
VariantField::VariantField(const char* value) : value_(std::string(value)), empty_(false) {}
VariantField::VariantField(std::int64_t value) : value_(value), empty_(false) {}
VariantField::VariantField(std::uint64_t value) : value_(value), empty_(false) {}
VariantField::VariantField(unsigned int value) : value_(value), empty_(false) {}
VariantField::VariantField(const std::shared_ptr<RawData>& value)
    : value_(value ? value : std::make_shared<RawData>(std::uint64_t{0})), empty_(false) {}

bool VariantField::getBool() { return alternative<bool>(value_, empty_, __LINE__); }
int VariantField::getInt() { return alternative<int>(value_, empty_, __LINE__); }
double VariantField::getDouble() { return alternative<double>(value_, empty_, __LINE__); }
std::string VariantField::getString() { return alternative<std::string>(value_, empty_, __LINE__); }
std::int64_t VariantField::getInt64() { return alternative<std::int64_t>(value_, empty_, __LINE__); }
std::uint64_t VariantField::getUInt64() {
  return alternative<std::uint64_t>(value_, empty_, __LINE__);
}
unsigned int VariantField::getUInt32() {
  return alternative<unsigned int>(value_, empty_, __LINE__);
}
std::shared_ptr<RawData>& VariantField::getRawData() {
  return alternative<std::shared_ptr<RawData>>(value_, empty_, __LINE__);
}

std::uint64_t VariantField::getSize() {
  if (empty_) return 0;
  switch (value_.index()) {
    case kBool:
    case kInt:
    case kUInt32:
      return 8;
    case kDouble:
    case kInt64:
    case kUInt64:
      return 12;
    case kString:
      return std::get<std::string>(value_).size() + 9;
    default: {
      const auto& raw = std::get<std::shared_ptr<RawData>>(value_);
      return (raw ? raw->getTotalBytes() : 0) + 12;
    }
  }
}

void VariantField::toString(std::ostream& os) const {
  os << std::left << std::setfill(' ') << std::setw(20);
  if (value_.index() == kBinary && !empty_) {
    os << "[BinaryData]";
  } else if (value_.index() == kBool) {
    os << (std::get<bool>(value_) ? 1 : 0);
  } else {
    writeValue(os, value_);
  }
}

void VariantField::toHTML(std::ostream& os) const { writeValue(os, value_); }

// ---- VariantRow ----

VariantRow::VariantRow() = default;
VariantRow::VariantRow(const VariantRow& other) : fields_(other.fields_) {}

VariantRow& VariantRow::operator=(const VariantRow& other) {
  if (this != &other) fields_ = other.fields_;
  cursorSet_ = false;
  return *this;
}

VariantField& VariantRow::operator[](const std::string& name) { return fields_[name]; }
VariantField& VariantRow::getVariantField(const std::string& name) { return fields_[name]; }
void VariantRow::setVariantField(const std::string& name, const VariantField& field) {
  fields_[name] = field;
}

VariantField* VariantRow::find(const std::string& name) {
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : &it->second;
}
const VariantField* VariantRow::find(const std::string& name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : &it->second;
}
bool VariantRow::hasField(std::string name) const { return fields_.count(name) != 0; }

void VariantRow::clear() {
  fields_.clear();
  cursorSet_ = false;
}

int VariantRow::getNumFields() { return static_cast<int>(fields_.size()); }

VariantField* VariantRow::getFirstField() {
  cursor_ = fields_.begin();
  cursorSet_ = true;
  return cursor_ == fields_.end() ? nullptr : &cursor_->second;
}

VariantField* VariantRow::getNextField() {
  if (!cursorSet_ || cursor_ == fields_.end()) return nullptr;
  ++cursor_;
  return cursor_ == fields_.end() ? nullptr : &cursor_->second;
}

const std::string* VariantRow::getFirstIndex() {
  cursor_ = fields_.begin();
  cursorSet_ = true;
  return cursor_ == fields_.end() ? nullptr : &cursor_->first;
}

const std::string* VariantRow::getNextIndex() {
  if (!cursorSet_ || cursor_ == fields_.end()) return nullptr;
  ++cursor_;
  return cursor_ == fields_.end() ? nullptr : &cursor_->first;
}

const std::string* VariantRow::removeCurrentEntry() {
  if (!cursorSet_ || cursor_ == fields_.end()) return nullptr;
  cursor_ = fields_.erase(cursor_);
  return cursor_ == fields_.end() ? nullptr : &cursor_->first;
}

std::uint64_t VariantRow::getSize() {
  std::uint64_t size = 4;
  for (auto& [name, field] : fields_) {
    if (field.isEmpty()) continue;
    size += name.size() + 5 + field.getSize();
  }
  return size;
}

void VariantRow::toString(std::ostream& os) const {
  for (const auto& [name, field] : fields_) {
    os << "    [" << std::left << std::setfill(' ') << std::setw(15) << name << "] = ";
    field.toString(os);
    os << std::endl;
  }
}

void VariantRow::toHTML(std::ostream& os) const {
  std::size_t i = 0;
  for (const auto& [name, field] : fields_) {
    os << "<tr ";
    if (i % 2 == 1) os << "class = \"odd\" ";
    os << "><td>" << name << "</td>" << "<td>";
    field.toHTML(os);
    os << "</td>" << "</tr>";
    ++i;
  }
}

// ---- VariantTable ----

VariantTable::VariantTable() = default;
VariantTable::VariantTable(const VariantTable& other) : rows_(other.rows_) {}

VariantTable& VariantTable::operator=(const VariantTable& other) {
  if (this != &other) rows_ = other.rows_;
  rowCursorSet_ = nameCursorSet_ = false;
  return *this;
}

VariantRow& VariantTable::operator[](const std::string& name) { return rows_[name]; }
VariantRow& VariantTable::getVariantRow(const std::string& name) { return rows_[name]; }
void VariantTable::setVariantRow(const std::string& name, const VariantRow& row) {
  rows_[name] = row;
}
void VariantTable::addRow(const std::string& name) { rows_.try_emplace(name); }

void VariantTable::deleteRow(const std::string& name) {
  auto it = rows_.find(name);
  if (it == rows_.end()) return;
  if (rowCursorSet_ && rowCursor_ == it) rowCursorSet_ = false;
  if (nameCursorSet_ && nameCursor_ == it) nameCursorSet_ = false;
  rows_.erase(it);
}

bool VariantTable::hasRow(std::string name) const { return rows_.count(name) != 0; }

void VariantTable::clearAll() {
  rows_.clear();
  rowCursorSet_ = nameCursorSet_ = false;
}

VariantRow* VariantTable::getFirstRow() {
  rowCursor_ = rows_.begin();
  rowCursorSet_ = true;
  return rowCursor_ == rows_.end() ? nullptr : &rowCursor_->second;
}

VariantRow* VariantTable::getNextRow() {
  if (!rowCursorSet_ || rowCursor_ == rows_.end()) return nullptr;
  ++rowCursor_;
  return rowCursor_ == rows_.end() ? nullptr : &rowCursor_->second;
}

const std::string* VariantTable::getFirstRowName() {
  nameCursor_ = rows_.begin();
  nameCursorSet_ = true;
  return nameCursor_ == rows_.end() ? nullptr : &nameCursor_->first;
}

const std::string* VariantTable::getNextRowName() {
  if (!nameCursorSet_ || nameCursor_ == rows_.end()) return nullptr;
  ++nameCursor_;
  return nameCursor_ == rows_.end() ? nullptr : &nameCursor_->first;
}

std::uint64_t VariantTable::getSize() {
  std::uint64_t size = 4;
  for (auto& [name, row] : rows_) size += name.size() + 5 + row.getSize();
  return size;
}

void VariantTable::toString(std::ostream& os) const {
  for (const auto& [name, row] : rows_) {
    os << "--[" << std::left << std::setfill(' ') << std::setw(15) << name << "]--" << std::endl;
    row.toString(os);
  }
}

void VariantTable::toHTML(std::ostream& os) const {
  for (const auto& [name, row] : rows_) {
    os << "<table> <caption>" << name
       << "</caption> <thead ><th >Parameter </th><th >Value</th></thead>";
    row.toHTML(os);
    os << "</table> <BR />";
  }
}

}  // namespace Nelvor::Data
