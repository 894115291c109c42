// The binary and XML forms of variant fields, rows and tables.
#include <Poco/Bugcheck.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Logger.h>
#include <tinyxml.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "pkg/compat/compat.h"
#include "platform/data/exceptions.h"
#include "platform/data/variant.h"
#include "platform/util/path.h"
#include "platform/util/xml.h"

namespace Nelvor::Data {

namespace {

std::string streamText(const VariantField::Value& value) {
  std::ostringstream os;
  std::visit(
      [&os](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          os << (v ? "1" : "0");
        } else if constexpr (!std::is_same_v<T, std::shared_ptr<RawData>>) {
          os << v;
        }
      },
      value);
  return os.str();
}

const char* typeText(std::size_t tag) {
  static const char* const kNames[] = {"bool", "int", "double", "string", "int64", "uint64", "uint32"};
  return kNames[tag];
}

// Leading decimal integer after optional white space and sign; 0 when there are no digits.
long long leadingInteger(const std::string& text) {
  errno = 0;
  return std::strtoll(text.c_str(), nullptr, 10);
}

unsigned int leadingUInt32(const std::string& text) {
  const char* p = text.c_str();
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  if (*p == '+' || *p == '-' || *p == ' ') return 0;  // a second sign or a gap: no number
  errno = 0;
  unsigned long long magnitude = std::strtoull(p, nullptr, 0);
  if (errno == ERANGE || magnitude > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  auto value = static_cast<unsigned int>(magnitude);
  return negative ? 0u - value : value;
}

std::uint64_t wholeUInt64(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = (text[i++] == '-');
  if (i == text.size()) return 0;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return 0;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return negative ? 0 - value : value;
}

const char* childText(TiXmlElement* element, const char* name) {
  TiXmlElement* child = element->FirstChildElement(name);
  return child ? child->GetText() : nullptr;
}

}  // namespace

// ---- binary form ----

bool VariantField::write(std::shared_ptr<RawData>& data) {
  if (empty_) return false;
  if (!data->writeData(static_cast<int>(value_.index()))) return false;
  switch (value_.index()) {
    case kBool:
      return data->writeData(std::get<bool>(value_) ? 1 : 0);
    case kInt:
      return data->writeData(std::get<int>(value_));
    case kDouble:
      return data->writeData(std::get<double>(value_));
    case kString:
      return data->writeData(std::get<std::string>(value_));
    case kInt64:
      return data->writeData(std::get<std::int64_t>(value_));
    case kUInt64:
      return data->writeData(std::get<std::uint64_t>(value_));
    case kUInt32:
      return data->writeData(std::get<unsigned int>(value_));
    default: {
      const auto& raw = std::get<std::shared_ptr<RawData>>(value_);
      std::uint64_t length = raw ? raw->getTotalBytes() : 0;
      if (!data->writeData(length)) return false;
      return length == 0 || data->writeData(static_cast<const unsigned char*>(raw->getRawData()), length);
    }
  }
}

bool VariantField::read(std::shared_ptr<RawData>& data) {
  int tag = 0;
  if (!data->readData(tag)) return false;
  Value value;
  switch (tag) {
    case kBool: {
      int v = 0;
      if (!data->readData(v)) return false;
      value = (v == 1);
      break;
    }
    case kInt: {
      int v = 0;
      if (!data->readData(v)) return false;
      value = v;
      break;
    }
    case kDouble: {
      double v = 0;
      if (!data->readData(v)) return false;
      value = v;
      break;
    }
    case kString: {
      std::string v;
      if (!data->readData(v)) return false;
      value = std::move(v);
      break;
    }
    case kInt64: {
      std::int64_t v = 0;
      if (!data->readData(v)) return false;
      value = v;
      break;
    }
    case kUInt64: {
      std::uint64_t v = 0;
      if (!data->readData(v)) return false;
      value = v;
      break;
    }
    case kUInt32: {
      unsigned int v = 0;
      if (!data->readData(v)) return false;
      value = v;
      break;
    }
    case kBinary: {
      std::uint64_t length = 0;
      if (!data->readData(length)) return false;
      // Checked before any buffer is made: a length from outside never allocates more than the
      // bytes that are actually there. An empty buffer is written as length 0 and reads back so.
      if (length > data->getRemainingBytes() || length > RawData::kMaxOwnedSize) return false;
      auto raw = std::make_shared<RawData>(length);
      if (length > 0 && !data->readData(raw->getRawData(), length)) return false;
      value = std::move(raw);
      break;
    }
    default:
      // Unknown type: the size of its value is unknown, so nothing after it can be trusted.
      return false;
  }
  value_ = std::move(value);
  empty_ = false;
  return true;
}

bool VariantRow::write(std::shared_ptr<RawData>& data) {
  int count = 0;
  for (auto& [name, field] : fields_) {
    if (!field.isEmpty()) ++count;
  }
  if (!data->writeData(count)) return false;
  for (auto& [name, field] : fields_) {
    if (field.isEmpty()) continue;
    if (!data->writeData(name) || !field.write(data)) return false;
  }
  return true;
}

bool VariantRow::read(std::shared_ptr<RawData>& data) {
  clear();
  if (data->getRemainingBytes() == 0) return false;
  int count = -1;
  if (!data->readData(count)) count = -1;
  for (int i = 0; i < count; ++i) {
    std::string name;
    if (!data->readData(name)) name.clear();
    VariantField field;
    if (!field.read(data)) {
      Poco::Logger::get("Variant").error(std::string("Nelvor::Data::VariantRow::read") +
                                         "Bad Variant Data for : " + name);
      // A field that cannot be read leaves no trustworthy position for the next entry (or the
      // buffer is exhausted): stop here rather than misread or spin through a huge count.
      break;
    }
    if (!field.isEmpty()) fields_[name] = field;
  }
  return true;
}

bool VariantTable::write(std::shared_ptr<RawData>& data) {
  if (!data->writeData(static_cast<int>(rows_.size()))) return false;
  for (auto& [name, row] : rows_) {
    if (!data->writeData(name) || !row.write(data)) return false;
  }
  return true;
}

bool VariantTable::read(std::shared_ptr<RawData>& data) {
  clearAll();
  if (data->getRemainingBytes() == 0) return false;
  int count = 0;
  if (!data->readData(count)) return false;
  for (int i = 0; i < count; ++i) {
    std::string name;
    if (!data->readData(name)) return false;
    VariantRow row;
    if (!row.read(data)) return false;
    rows_[name] = row;
  }
  return true;
}

// ---- XML form ----

bool VariantRow::toXML(TiXmlElement* parent) {
  for (auto& [name, field] : fields_) {
    if (field.isEmpty()) continue;
    std::size_t tag = field.getImpl().index();
    if (tag == VariantField::kBinary) throw BadVariantRequest();
    auto* entry = new TiXmlElement("rowentry");
    auto* nameElement = new TiXmlElement("name");
    nameElement->LinkEndChild(new TiXmlText(name));
    auto* typeElement = new TiXmlElement("type");
    typeElement->LinkEndChild(new TiXmlText(typeText(tag)));
    auto* valueElement = new TiXmlElement("value");
    valueElement->LinkEndChild(new TiXmlText(streamText(field.getImpl())));
    entry->LinkEndChild(nameElement);
    entry->LinkEndChild(typeElement);
    entry->LinkEndChild(valueElement);
    parent->LinkEndChild(entry);
  }
  return true;
}

bool VariantRow::fromXML(TiXmlElement* element) {
  for (TiXmlElement* entry = element->FirstChildElement(); entry;
       entry = entry->NextSiblingElement()) {
    const char* nameText = childText(entry, "name");
    const char* typeValue = childText(entry, "type");
    const char* valueText = childText(entry, "value");
    std::string name = nameText ? nameText : "";
    std::string type = typeValue ? typeValue : "string";
    std::string value = valueText ? valueText : "";
    VariantField field;
    if (type == "int") {
      field = VariantField(static_cast<int>(leadingInteger(value)));
    } else if (type == "string") {
      field = VariantField(value);
    } else if (type == "bool") {
      field = VariantField(static_cast<int>(leadingInteger(value)) != 0);
    } else if (type == "uint32") {
      field = VariantField(leadingUInt32(value));
    } else if (type == "uint64") {
      field = VariantField(wholeUInt64(value));
    } else if (type == "int64") {
      // Written by the writer as a decimal integer.
      field = VariantField(static_cast<std::int64_t>(leadingInteger(value)));
    } else if (type == "double") {
      // Written by the writer in the stream's default form (1.23457e+06).
      field = VariantField(std::strtod(value.c_str(), nullptr));
    } else {
      Poco::Bugcheck::assertion("false", "Variant", __LINE__);
    }
    fields_[name] = field;
  }
  return true;
}

bool VariantRow::write(const std::string& path) {
  TiXmlDocument doc;
  doc.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  auto* root = new TiXmlElement("variantrow");
  doc.LinkEndChild(root);
  toXML(root);
  TiXmlPrinter printer;
  printer.SetIndent("\t");
  printer.SetLineBreak("\n");
  doc.Accept(&printer);
  Poco::FileOutputStream out(Util::nativePath(path), std::ios::out | std::ios::trunc);
  if (!out.good()) return false;
  out << printer.Str();
  out.close();
  return true;
}

bool VariantRow::read(const std::string& path) {
  clear();
  try {
    std::string native = Util::nativePath(path);
    if (!Poco::File(native).exists()) return false;
    Poco::FileInputStream in(native);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TiXmlBase::SetCondenseWhiteSpace(false);
    TiXmlDocument doc;
    if (!Util::parseXmlDocument(doc, text)) return false;
    TiXmlElement* root = doc.FirstChildElement();
    if (!root) return false;
    return fromXML(root);
  } catch (...) {
    return false;
  }
}

namespace {
TiXmlDocument tableDocument(VariantTable& table, const std::string* onlyRow) {
  TiXmlDocument doc;
  doc.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  auto* root = new TiXmlElement("varianttable");
  doc.LinkEndChild(root);
  for (const auto& [name, entry] : table.rows()) {
    if (onlyRow && name != *onlyRow) continue;
    VariantRow* row = &table[name];
    auto* element = new TiXmlElement("row");
    element->SetAttribute("name", name);
    root->LinkEndChild(element);
    row->toXML(element);
  }
  return doc;
}

std::string printDocument(TiXmlDocument& doc) {
  TiXmlPrinter printer;
  doc.Accept(&printer);
  return printer.Str();
}
}  // namespace

std::string VariantTable::toXML() {
  TiXmlDocument doc = tableDocument(*this, nullptr);
  return printDocument(doc);
}

std::string VariantTable::toXMLbyName(const std::string& name) {
  TiXmlDocument doc = tableDocument(*this, &name);
  return printDocument(doc);
}

bool VariantTable::write(const std::string& path) {
  TiXmlDocument doc = tableDocument(*this, nullptr);
  std::FILE* file = hx::compat::OpenStream(Util::nativePath(path), "w");
  if (file == nullptr) return false;
  const bool saved = doc.SaveFile(file);
  return std::fclose(file) == 0 && saved;
}

bool VariantTable::read(const std::string& path) {
  clearAll();
  Poco::FileInputStream in(Util::nativePath(path));
  if (!in.good()) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TiXmlDocument doc;
  if (!Util::parseXmlDocument(doc, text)) return false;
  TiXmlElement* root = doc.FirstChildElement();
  if (!root) return false;
  for (TiXmlElement* child = root->FirstChildElement(); child; child = child->NextSiblingElement()) {
    const char* name = child->Attribute("name");
    if (!name) continue;
    VariantRow row;
    row.fromXML(child);
    rows_[name] = row;
  }
  return true;
}

}  // namespace Nelvor::Data
