#include "pkg/mongo/bson.h"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

namespace hx::mongo {
namespace {

const char* TypeName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_OID:
      return "objectId";
    case BSON_TYPE_BOOL:
      return "bool";
    case BSON_TYPE_DATE_TIME:
      return "date";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_INT32:
      return "int";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "long";
    case BSON_TYPE_DECIMAL128:
      return "decimal";
    default:
      return "other";
  }
}

std::string Json(const uint8_t* data, uint32_t length, bool array) {
  bson_t doc;
  if (!bson_init_static(&doc, data, length)) return "<invalid BSON>";
  size_t n = 0;
  char* text = array ? bson_array_as_json(&doc, &n) : bson_as_relaxed_extended_json(&doc, &n);
  if (text == nullptr) return "<invalid BSON>";
  std::string out(text, n);
  bson_free(text);
  return out;
}

}  // namespace

ObjectId ObjectId::New() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  return ObjectId(oid);
}

Result<ObjectId> ObjectId::FromHex(std::string_view hex) {
  if (hex.size() != 24 || !bson_oid_is_valid(hex.data(), hex.size())) {
    return Fail(kInvalidArgument,
                "invalid ObjectId \"" + std::string(hex) + "\": want 24 hexadecimal digits");
  }
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, std::string(hex).c_str());
  return ObjectId(oid);
}

std::string ObjectId::ToHex() const {
  char buf[25];
  bson_oid_to_string(&oid_, buf);
  return std::string(buf, 24);
}

// --- Element ---------------------------------------------------------------------------------

Status Element::Expect(bson_type_t want, const char* name) const {
  if (type() == want) return {};
  return Fail(kInvalidArgument,
              "field \"" + std::string(key()) + "\" is " + TypeName(type()) + ", not " + name);
}

Result<std::string_view> Element::AsString() const {
  if (auto ok = Expect(BSON_TYPE_UTF8, "string"); !ok) return std::unexpected(ok.error());
  uint32_t n = 0;
  const char* s = bson_iter_utf8(&it_, &n);
  return std::string_view(s, n);
}

Result<int64_t> Element::AsInt64() const {
  switch (type()) {
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it_);
    case BSON_TYPE_INT64:
      return bson_iter_int64(&it_);
    case BSON_TYPE_DOUBLE: {
      double d = bson_iter_double(&it_);
      // 2^63 is exactly representable; anything at or above it does not fit.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<int64_t>(d);
      }
      return Fail(kInvalidArgument,
                  "field \"" + std::string(key()) + "\" is a double that is not a 64-bit integer");
    }
    default:
      return Fail(kInvalidArgument,
                  "field \"" + std::string(key()) + "\" is " + TypeName(type()) + ", not a number");
  }
}

Result<int32_t> Element::AsInt32() const {
  auto v = AsInt64();
  if (!v) return std::unexpected(v.error());
  if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return Fail(kInvalidArgument, "field \"" + std::string(key()) + "\" does not fit in 32 bits");
  }
  return static_cast<int32_t>(*v);
}

Result<double> Element::AsDouble() const {
  switch (type()) {
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it_);
    case BSON_TYPE_INT64:
      return static_cast<double>(bson_iter_int64(&it_));
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(&it_);
    default:
      return Fail(kInvalidArgument,
                  "field \"" + std::string(key()) + "\" is " + TypeName(type()) + ", not a number");
  }
}

Result<bool> Element::AsBool() const {
  if (auto ok = Expect(BSON_TYPE_BOOL, "bool"); !ok) return std::unexpected(ok.error());
  return bson_iter_bool(&it_);
}

Result<ObjectId> Element::AsObjectId() const {
  if (auto ok = Expect(BSON_TYPE_OID, "objectId"); !ok) return std::unexpected(ok.error());
  return ObjectId(*bson_iter_oid(&it_));
}

Result<DateTime> Element::AsDateTime() const {
  if (auto ok = Expect(BSON_TYPE_DATE_TIME, "date"); !ok) return std::unexpected(ok.error());
  return DateTime{bson_iter_date_time(&it_)};
}

Result<DocumentView> Element::AsDocument() const {
  if (auto ok = Expect(BSON_TYPE_DOCUMENT, "document"); !ok) return std::unexpected(ok.error());
  uint32_t n = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it_, &n, &data);
  return DocumentView(data, n);
}

Result<ArrayView> Element::AsArray() const {
  if (auto ok = Expect(BSON_TYPE_ARRAY, "array"); !ok) return std::unexpected(ok.error());
  uint32_t n = 0;
  const uint8_t* data = nullptr;
  bson_iter_array(&it_, &n, &data);
  return ArrayView(data, n);
}

// --- iteration and views ---------------------------------------------------------------------

ElementIterator::ElementIterator(const uint8_t* data, uint32_t length) {
  done_ = !bson_iter_init_from_data(&it_, data, length) || !bson_iter_next(&it_);
}

ElementIterator& ElementIterator::operator++() {
  if (!done_) done_ = !bson_iter_next(&it_);
  return *this;
}

Result<Element> DocumentView::Get(std::string_view path) const {
  bson_iter_t it, found;
  const std::string p(path);
  if (!bson_iter_init_from_data(&it, data_, length_)) {
    return Fail(kCorrupt, "invalid BSON document");
  }
  bool ok = p.find('.') == std::string::npos ? bson_iter_find_w_len(&it, p.data(), (int)p.size())
                                             : bson_iter_find_descendant(&it, p.c_str(), &found);
  if (!ok) return Fail(kNotFound, "no field \"" + p + "\"");
  return Element(p.find('.') == std::string::npos ? it : found);
}

uint32_t DocumentView::size() const {
  uint32_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

std::string DocumentView::ToJson() const { return Json(data_, length_, false); }
std::string ArrayView::ToJson() const { return Json(doc_.data(), doc_.length(), true); }

#define HX_MONGO_GETTER(Name, Type, As)                          \
  Result<Type> DocumentView::Name(std::string_view path) const { \
    auto e = Get(path);                                          \
    if (!e) return std::unexpected(e.error());                   \
    return e->As();                                              \
  }
HX_MONGO_GETTER(GetString, std::string_view, AsString)
HX_MONGO_GETTER(GetInt32, int32_t, AsInt32)
HX_MONGO_GETTER(GetInt64, int64_t, AsInt64)
HX_MONGO_GETTER(GetDouble, double, AsDouble)
HX_MONGO_GETTER(GetBool, bool, AsBool)
HX_MONGO_GETTER(GetObjectId, ObjectId, AsObjectId)
HX_MONGO_GETTER(GetDateTime, DateTime, AsDateTime)
HX_MONGO_GETTER(GetDocument, DocumentView, AsDocument)
HX_MONGO_GETTER(GetArray, ArrayView, AsArray)
#undef HX_MONGO_GETTER

// --- Document --------------------------------------------------------------------------------

Document::Document() : doc_(bson_new()) {}
Document::Document(DocumentView view) : doc_(bson_new_from_data(view.data(), view.length())) {
  if (doc_ == nullptr) doc_ = bson_new();  // not a valid document: start empty
}
Document::Document(const Document& other) : doc_(bson_copy(other.doc_)), valid_(other.valid_) {}
Document::Document(Document&& other) noexcept
    : doc_(std::exchange(other.doc_, bson_new())), valid_(std::exchange(other.valid_, true)) {}
Document& Document::operator=(Document other) noexcept {
  std::swap(doc_, other.doc_);
  std::swap(valid_, other.valid_);
  return *this;
}
Document::~Document() { bson_destroy(doc_); }

Document Document::Adopt(bson_t* reply) {
  Document d;
  bson_destroy(d.doc_);
  d.doc_ = bson_copy(reply);
  bson_destroy(reply);
  return d;
}

Result<Document> Document::FromJson(std::string_view json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &error);
  if (doc == nullptr) return Fail(kInvalidArgument, std::string("invalid JSON: ") + error.message);
  Document d;
  std::swap(d.doc_, doc);
  bson_destroy(doc);
  return d;
}

#define HX_KEY key.data(), static_cast<int>(key.size())
void Document::Check(bool appended) {
  if (!appended) valid_ = false;
}

Document& Document::Append(std::string_view key, std::string_view value) {
  Check(bson_append_utf8(doc_, HX_KEY, value.data(), static_cast<int>(value.size())));
  return *this;
}
Document& Document::AppendInt32(std::string_view key, int32_t value) {
  Check(bson_append_int32(doc_, HX_KEY, value));
  return *this;
}
Document& Document::AppendInt64(std::string_view key, int64_t value) {
  Check(bson_append_int64(doc_, HX_KEY, value));
  return *this;
}
Document& Document::Append(std::string_view key, double value) {
  Check(bson_append_double(doc_, HX_KEY, value));
  return *this;
}
Document& Document::Append(std::string_view key, bool value) {
  Check(bson_append_bool(doc_, HX_KEY, value));
  return *this;
}
Document& Document::Append(std::string_view key, const ObjectId& value) {
  Check(bson_append_oid(doc_, HX_KEY, &value.raw()));
  return *this;
}
Document& Document::Append(std::string_view key, DateTime value) {
  Check(bson_append_date_time(doc_, HX_KEY, value.millis));
  return *this;
}
Document& Document::Append(std::string_view key, Null) {
  Check(bson_append_null(doc_, HX_KEY));
  return *this;
}
Document& Document::Append(std::string_view key, const Document& value) {
  if (!value.valid_) valid_ = false;
  Check(bson_append_document(doc_, HX_KEY, value.doc_));
  return *this;
}
Document& Document::Append(std::string_view key, DocumentView value) {
  return Append(key, Document(value));
}
Document& Document::Append(std::string_view key, const Array& value) {
  if (!value.valid()) valid_ = false;
  Check(bson_append_array(doc_, HX_KEY, value.raw()));
  return *this;
}
#undef HX_KEY

}  // namespace hx::mongo
