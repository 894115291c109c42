// pkg/mongo/bson.h: BSON documents to build and to read, over libbson.
//
// Building: a Document owns its bytes and grows by Append, in the order of the calls:
//   Document job;
//   job.Append("_id", ObjectId::New())
//      .Append("priority", int32_t{5})
//      .Append("ts", int64_t{now_ms})
//      .Append("apiparam", Document().Append("who", "admin"))
//      .Append("items", Array().Append(Document().Append("size", int64_t{7})));
// Each C++ type maps to one BSON type: int32_t → int32, int64_t → int64, double → double,
// bool → bool, text → UTF-8 string, ObjectId, DateTime → UTC date-time, Document → embedded
// document, Array → array, Null → null. Integer types other than int32_t and int64_t (size_t,
// long long, unsigned) do not compile, so the stored width is always chosen on purpose.
//
// Reading: a DocumentView looks at a document owned elsewhere (a Document, a cursor's current
// document). Get(path) finds a field by name or by dotted path ("external.externalid") and returns
// an Element whose As...() accessors check the type: a missing field is kNotFound, a field of
// another type kInvalidArgument. AsInt64 takes any integral number (int32, int64 or a double
// without fraction), since servers do not all keep the width a number was written with.
//
// Documents and views are plain values: not thread-safe for writes, safe to read from many threads.
#pragma once

#include <bson/bson.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/errors/error.h"

namespace hx::mongo {

// A 12-byte MongoDB object id.
class ObjectId {
 public:
  // A new, unique id (time, process and counter, as every MongoDB client makes them).
  static ObjectId New();
  // The id written as 24 hexadecimal digits (either case); anything else is kInvalidArgument.
  static Result<ObjectId> FromHex(std::string_view hex);
  explicit ObjectId(const bson_oid_t& oid) : oid_(oid) {}

  // 24 lower-case hexadecimal digits.
  std::string ToHex() const;
  const bson_oid_t& raw() const { return oid_; }

  friend bool operator==(const ObjectId& a, const ObjectId& b) {
    return bson_oid_equal(&a.oid_, &b.oid_);
  }

 private:
  bson_oid_t oid_;
};

// A UTC date-time with millisecond resolution, as BSON stores it.
struct DateTime {
  int64_t millis = 0;  // since the Unix epoch

  static DateTime FromTimePoint(std::chrono::system_clock::time_point t) {
    return {std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()};
  }
  std::chrono::system_clock::time_point ToTimePoint() const {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
  }
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct Null {};

class DocumentView;
class ArrayView;

// One field of a document or one element of an array.
class Element {
 public:
  explicit Element(const bson_iter_t& it) : it_(it) {}

  std::string_view key() const { return bson_iter_key(&it_); }
  bson_type_t type() const { return bson_iter_type(&it_); }
  bool IsNull() const { return type() == BSON_TYPE_NULL; }

  Result<std::string_view> AsString() const;
  Result<int32_t> AsInt32() const;  // int32, or an int64/double that fits without loss
  Result<int64_t> AsInt64() const;  // int32, int64, or a double without fraction in range
  Result<double> AsDouble() const;  // any number
  Result<bool> AsBool() const;
  Result<ObjectId> AsObjectId() const;
  Result<DateTime> AsDateTime() const;
  Result<DocumentView> AsDocument() const;
  Result<ArrayView> AsArray() const;

 private:
  Status Expect(bson_type_t want, const char* name) const;
  bson_iter_t it_;
};

// Iterates the fields of a document or the elements of an array, in stored order.
class ElementIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Element;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Element;

  ElementIterator() = default;  // the end
  ElementIterator(const uint8_t* data, uint32_t length);
  Element operator*() const { return Element(it_); }
  ElementIterator& operator++();
  void operator++(int) { ++*this; }
  friend bool operator==(const ElementIterator& a, const ElementIterator& b) {
    return a.done_ == b.done_;
  }

 private:
  bson_iter_t it_{};
  bool done_ = true;
};

// A read-only look at a document held elsewhere; it must not outlive the document.
class DocumentView {
 public:
  explicit DocumentView(const bson_t* doc) : data_(bson_get_data(doc)), length_(doc->len) {}
  // `data` holds a whole BSON document of `length` bytes (checked by the caller).
  DocumentView(const uint8_t* data, uint32_t length) : data_(data), length_(length) {}

  // The field named `path`; a dotted path descends into embedded documents and arrays.
  Result<Element> Get(std::string_view path) const;
  bool Has(std::string_view path) const { return Get(path).has_value(); }

  // Shorthands for Get(path) followed by the accessor.
  Result<std::string_view> GetString(std::string_view path) const;
  Result<int32_t> GetInt32(std::string_view path) const;
  Result<int64_t> GetInt64(std::string_view path) const;
  Result<double> GetDouble(std::string_view path) const;
  Result<bool> GetBool(std::string_view path) const;
  Result<ObjectId> GetObjectId(std::string_view path) const;
  Result<DateTime> GetDateTime(std::string_view path) const;
  Result<DocumentView> GetDocument(std::string_view path) const;
  Result<ArrayView> GetArray(std::string_view path) const;

  ElementIterator begin() const { return ElementIterator(data_, length_); }
  ElementIterator end() const { return {}; }
  uint32_t size() const;
  bool empty() const { return length_ <= 5; }

  // Relaxed extended JSON, for logs and test messages.
  std::string ToJson() const;
  const uint8_t* data() const { return data_; }
  uint32_t length() const { return length_; }

 private:
  const uint8_t* data_;
  uint32_t length_;
};

// A read-only look at an array; its elements come in index order.
class ArrayView {
 public:
  ArrayView(const uint8_t* data, uint32_t length) : doc_(data, length) {}
  ElementIterator begin() const { return doc_.begin(); }
  ElementIterator end() const { return {}; }
  uint32_t size() const { return doc_.size(); }
  bool empty() const { return doc_.empty(); }
  // The array as JSON (legacy form), for logs and test messages.
  std::string ToJson() const;

 private:
  DocumentView doc_;  // an array is stored as a document with keys "0", "1", ...
};

class Array;

// Integer types with a BSON width of their own; other integers must be converted first.
template <class T>
concept BsonInteger = std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>;

// An owned BSON document under construction. Copies copy the bytes.
class Document {
 public:
  Document();
  // A copy of the document `view` looks at.
  explicit Document(DocumentView view);
  // The document in extended JSON, e.g. Document::FromJson(R"({"a": {"$numberLong": "1"}})").
  static Result<Document> FromJson(std::string_view json);
  Document(const Document& other);
  Document(Document&& other) noexcept;
  Document& operator=(Document other) noexcept;
  ~Document();

  Document& Append(std::string_view key, std::string_view value);
  Document& Append(std::string_view key, const char* value) {
    return Append(key, std::string_view(value));
  }
  Document& Append(std::string_view key, const std::string& value) {
    return Append(key, std::string_view(value));
  }
  template <BsonInteger T>
  Document& Append(std::string_view key, T value) {
    if constexpr (std::is_same_v<T, int32_t>)
      return AppendInt32(key, value);
    else
      return AppendInt64(key, value);
  }
  Document& Append(std::string_view key, double value);
  Document& Append(std::string_view key, bool value);
  Document& Append(std::string_view key, const ObjectId& value);
  Document& Append(std::string_view key, DateTime value);
  Document& Append(std::string_view key, Null);
  Document& Append(std::string_view key, const Document& value);
  Document& Append(std::string_view key, const Array& value);
  Document& Append(std::string_view key, DocumentView value);
  // Any other integer or pointer type would convert silently: refuse it.
  template <class T>
  requires(std::is_integral_v<T> && !BsonInteger<T> &&
           !std::is_same_v<T, bool>) Document& Append(std::string_view, T) = delete;

  DocumentView view() const { return DocumentView(doc_); }
  operator DocumentView() const { return view(); }  // NOLINT: a document is readable as a view
  const bson_t* raw() const { return doc_; }
  bool empty() const { return bson_empty(doc_); }
  std::string ToJson() const { return view().ToJson(); }

  // False when an Append failed (a key with a NUL byte, a document over 2 GiB): the document
  // then misses fields, and the client refuses to send it.
  bool valid() const { return valid_; }

  // Takes over a document made by libbson (for example a command reply) and destroys `reply`.
  static Document Adopt(bson_t* reply);

 private:
  void Check(bool appended);
  Document& AppendInt32(std::string_view key, int32_t value);
  Document& AppendInt64(std::string_view key, int64_t value);
  bson_t* doc_;  // never null; on the heap, since a bson_t must not be moved in memory
  bool valid_ = true;
};

// An owned BSON array under construction: each Append adds the next element.
class Array {
 public:
  Array() = default;

  template <class T>
  Array& Append(T&& value) {
    const std::string key = std::to_string(count_++);
    doc_.Append(key, std::forward<T>(value));
    return *this;
  }

  ArrayView view() const { return ArrayView(bson_get_data(doc_.raw()), doc_.raw()->len); }
  const bson_t* raw() const { return doc_.raw(); }
  uint32_t size() const { return count_; }
  bool valid() const { return doc_.valid(); }

 private:
  Document doc_;
  uint32_t count_ = 0;
};

}  // namespace hx::mongo
