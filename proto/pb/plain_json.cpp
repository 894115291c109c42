/*
 * Converts between Protocol Buffers messages and JSON through descriptors and reflection, so no
 * message type is named here. There are two ways in: FromPlainJson walks a JSON document that
 * already exists, while ParsePlainJson checks the nesting depth and then lets parser events drive
 * a MessageReader. Both end in SetScalar, which gives them the same type and range rules. The way
 * out is ToPlainJson, which calls itself through ScalarJson for nested messages. Reading stops at
 * the first error, and the message then keeps what was set before it.
 */
#include "proto/pb/plain_json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "pkg/json/depth.h"

namespace hx::pb {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using nlohmann::json;

hx::Status TypeError(const std::string& path, std::string_view want) {
  return hx::Fail(hx::kInvalidArgument, "plain json: " + path + ": expected " + std::string(want));
}

// Integral value of `v` within the range of T, or an error naming `path`.
template <class T>
hx::Result<T> Integer(const json& v, const std::string& path) {
  // The bounds are held in the widest type of each sign, so the comparison happens before any
  // narrowing. For int32, 4294967296 is compared with 2147483647 and refused instead of wrapping
  // to 0. For an unsigned T, lo is 0, so -1 is refused.
  constexpr auto hi = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  constexpr auto lo = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  // This test has to come first: is_number_integer is also true for unsigned values, and they
  // would then be checked against the lower bound only.
  if (v.is_number_unsigned()) {  // every non-negative integer literal
    if (v.get<std::uint64_t>() <= hi) return static_cast<T>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {  // negative integer literals
    if (v.get<std::int64_t>() >= lo) return static_cast<T>(v.get<std::int64_t>());
  } else {
    return std::unexpected(TypeError(path, "an integer").error());
  }
  // Reached when an integer of either sign failed its bound; a value that is not an integer has
  // already returned.
  return hx::Fail(hx::kInvalidArgument, "plain json: " + path + ": number out of range");
}

// Shared by both readers. Callers must deal with message fields themselves, because this ends in
// kInternal for them.
hx::Status SetScalar(const json& v, Message& msg, const FieldDescriptor* f, const std::string& path);

// Merges one JSON object into `out`, calling itself for nested messages. `path` is the dotted
// place of `in` within the whole input and is empty at the top, where an error says "value"
// instead. A nested place reads like "items[0].action".
hx::Status ReadMessage(const json& in, Message& out, const std::string& path) {
  if (!in.is_object()) return TypeError(path.empty() ? "value" : path, "an object");
  const auto* desc = out.GetDescriptor();
  const Reflection* refl = out.GetReflection();
  for (const auto& [key, value] : in.items()) {
    const FieldDescriptor* f = desc->FindFieldByName(key);
    // An unknown key is passed over before its value is looked at, so that value may have any
    // type. A null is passed over before the array check, so it is accepted for a repeated field
    // too.
    if (f == nullptr || value.is_null()) continue;
    const std::string fpath = path.empty() ? key : path + "." + key;
    if (f->is_repeated()) {
      if (!value.is_array()) return TypeError(fpath, "an array");
      for (std::size_t i = 0; i < value.size(); ++i) {
        const std::string epath = fpath + "[" + std::to_string(i) + "]";
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          // A null in a list of messages still adds an empty message, so later elements keep their
          // positions. In a list of scalars null goes to SetScalar, which refuses it.
          if (value[i].is_null()) {
            refl->AddMessage(&out, f);
            continue;
          }
          if (auto st = ReadMessage(value[i], *refl->AddMessage(&out, f), epath); !st) return st;
        } else if (auto st = SetScalar(value[i], out, f, epath); !st) {
          return st;
        }
      }
      continue;
    }
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // MutableMessage returns the submessage that is already there or creates it, so an empty
      // object {} still marks the field as present.
      if (auto st = ReadMessage(value, *refl->MutableMessage(&out, f), fpath); !st) return st;
      continue;
    }
    if (auto st = SetScalar(value, out, f, fpath); !st) return st;
  }
  return {};
}

// Sets (or, for a repeated field, adds) one scalar value.
hx::Status SetScalar(const json& v, Message& msg, const FieldDescriptor* f, const std::string& path) {
  const Reflection* r = msg.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      if (!v.is_string()) return TypeError(path, "a string");
      rep ? r->AddString(&msg, f, v.get<std::string>()) : r->SetString(&msg, f, v.get<std::string>());
      return {};
    case FieldDescriptor::CPPTYPE_BOOL:
      if (!v.is_boolean()) return TypeError(path, "true or false");
      rep ? r->AddBool(&msg, f, v.get<bool>()) : r->SetBool(&msg, f, v.get<bool>());
      return {};
    // The number is passed on without asking whether the enum defines it; only the int32 range is
    // checked.
    case FieldDescriptor::CPPTYPE_ENUM: {
      auto n = Integer<std::int32_t>(v, path);
      if (!n) return std::unexpected(n.error());
      rep ? r->AddEnumValue(&msg, f, *n) : r->SetEnumValue(&msg, f, *n);
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT32: {
      auto n = Integer<std::int32_t>(v, path);
      if (!n) return std::unexpected(n.error());
      rep ? r->AddInt32(&msg, f, *n) : r->SetInt32(&msg, f, *n);
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      auto n = Integer<std::int64_t>(v, path);
      if (!n) return std::unexpected(n.error());
      rep ? r->AddInt64(&msg, f, *n) : r->SetInt64(&msg, f, *n);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      auto n = Integer<std::uint32_t>(v, path);
      if (!n) return std::unexpected(n.error());
      rep ? r->AddUInt32(&msg, f, *n) : r->SetUInt32(&msg, f, *n);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      auto n = Integer<std::uint64_t>(v, path);
      if (!n) return std::unexpected(n.error());
      rep ? r->AddUInt64(&msg, f, *n) : r->SetUInt64(&msg, f, *n);
      return {};
    }
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      // Integer literals are accepted as well, so 3 is read as 3.0. A float field gets the double
      // narrowed, which may round it.
      if (!v.is_number()) return TypeError(path, "a number");
      const double d = v.get<double>();
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
        rep ? r->AddDouble(&msg, f, d) : r->SetDouble(&msg, f, d);
      } else {
        rep ? r->AddFloat(&msg, f, static_cast<float>(d)) : r->SetFloat(&msg, f, static_cast<float>(d));
      }
      return {};
    }
    // Leaves the switch for the kInternal error below, as both readers send message fields
    // elsewhere before they call this.
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return hx::Fail(hx::kInternal, "plain json: " + path + ": unsupported field type");
}

// Reads one value of a field. `i` is the element's index for a repeated field and is ignored for a
// single one, where ToPlainJson passes 0.
nlohmann::ordered_json ScalarJson(const Message& msg, const FieldDescriptor* f, int i) {
  const Reflection* r = msg.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return rep ? r->GetRepeatedString(msg, f, i) : r->GetString(msg, f);
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(msg, f, i) : r->GetBool(msg, f);
    case FieldDescriptor::CPPTYPE_ENUM:
      return rep ? r->GetRepeatedEnumValue(msg, f, i) : r->GetEnumValue(msg, f);
    case FieldDescriptor::CPPTYPE_INT32:
      return rep ? r->GetRepeatedInt32(msg, f, i) : r->GetInt32(msg, f);
    case FieldDescriptor::CPPTYPE_INT64:
      return rep ? r->GetRepeatedInt64(msg, f, i) : r->GetInt64(msg, f);
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(msg, f, i) : r->GetUInt32(msg, f);
    case FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(msg, f, i) : r->GetUInt64(msg, f);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r->GetRepeatedDouble(msg, f, i) : r->GetDouble(msg, f);
    // JSON numbers are held as doubles, so a float is widened and may print more digits than were
    // put in: 0.1f comes out as 0.10000000149011612.
    case FieldDescriptor::CPPTYPE_FLOAT:
      return rep ? r->GetRepeatedFloat(msg, f, i) : r->GetFloat(msg, f);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Going back through ToPlainJson applies the same leaving-out of zero values at every
      // nesting level.
      return ToPlainJson(rep ? r->GetRepeatedMessage(msg, f, i) : r->GetMessage(msg, f));
  }
  return nullptr;
}

}  // namespace

hx::Status FromPlainJson(const json& in, Message& out) { return ReadMessage(in, out, ""); }

namespace {

// Reads a text's first value straight into the message, as nlohmann's event reader hands it
// over: no document is built, so what the reading holds is the message itself, a frame per
// open array or object, and a value at a time. Values under keys the message does not have
// are stepped over.
class MessageReader {
 public:
  using string_t = json::string_t;

  // Keeps only a reference, so the message must outlive the reader.
  explicit MessageReader(Message& out) : out_(out) {}
  const hx::Status& Result() const { return status_; }
  bool Failed() const { return !status_; }

  // The scalar events wrap their value in a json object so that SetScalar can serve this reader
  // too. Returning false from an event stops the parser.
  bool null() { return Scalar(json(nullptr)); }
  bool boolean(bool v) { return Scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return Scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return Scalar(json(v)); }
  // The parser also reports integers too large for 64 bits here, as floating-point numbers.
  // 18446744073709551616 therefore fails in an integer field as "expected an integer", not as out
  // of range.
  bool number_float(json::number_float_t v, const string_t&) { return Scalar(json(v)); }
  bool string(string_t& v) { return Scalar(json(std::move(v))); }
  bool binary(json::binary_t&) { return Scalar(json()); }  // not produced for JSON text
  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  // Only remembers where the next value goes; the value's own event does the work. An unknown key
  // leaves `field` null, which makes Scalar or Open step over that value.
  bool key(string_t& k) {
    Frame& top = frames_.back();
    if (top.kind == Frame::kSkip) return true;
    top.field = top.msg->GetDescriptor()->FindFieldByName(k);
    top.fpath = top.path.empty() ? k : top.path + "." + k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // An error already recorded is kept, so the first cause is the one reported.
    if (status_) status_ = hx::Fail(hx::kInvalidArgument, std::string("plain json: ") + e.what());
    return false;
  }

 private:
  struct Frame {
    // kMessage resolves keys against `msg`. kList adds elements to the repeated `field` of `msg`,
    // the message that holds the list. One kSkip frame stands for a whole ignored subtree, however
    // deep.
    enum Kind { kMessage, kList, kSkip } kind;
    Message* msg = nullptr;
    const FieldDescriptor* field = nullptr;  // kMessage: the field of the last key; kList: its own
    std::string path;                        // of the message or list
    std::string fpath;                       // kMessage: the last key's path
    std::size_t index = 0;                   // kList: the next element's
    std::size_t depth = 0;                   // kSkip: open arrays and objects stepped over
  };

  // Records the error and returns false, so an event handler can stop the parser with a single
  // return.
  bool Fail(hx::Status st) {
    status_ = std::move(st);
    return false;
  }
  bool Counted() {
    // The count runs over the whole text and is not reset per list, so elements of nested lists
    // add to the same total. Element 100000 passes and element 100001 fails.
    if (++items_ <= kMaxPlainJsonItems) return true;
    return Fail(hx::Fail(hx::kLimitReached, "plain json: more than " +
                                                std::to_string(kMaxPlainJsonItems) +
                                                " items in one message"));
  }

  // Where a value that starts now goes: the field (and its path) in the frame on top.
  struct Target {
    Message* msg = nullptr;
    const FieldDescriptor* field = nullptr;  // null: stepped over
    bool element = false;                    // an element of a repeated field
    std::string path;
  };
  // Call this once per value, because it moves a list's index on: the first call for "items" gives
  // "items[0]", the second "items[1]". The caller must have ruled out an empty stack and a kSkip
  // frame. The path is returned as a copy, so it stays valid when pushing a frame moves the
  // others.
  Target Next() {
    Frame& top = frames_.back();
    if (top.kind == Frame::kList) {
      return {top.msg, top.field, true, top.path + "[" + std::to_string(top.index++) + "]"};
    }
    return {top.msg, top.field, false, top.fpath};
  }

  bool Scalar(json v) {
    // No frame is open yet, so the text's first value is a bare scalar, where a message needs an
    // object.
    if (frames_.empty()) return Fail(TypeError("value", "an object"));
    if (frames_.back().kind == Frame::kSkip) return true;
    Target t = Next();
    if (t.field == nullptr) return true;
    if (!t.element) {
      // Comes before the array and object checks, so null is accepted for a field of any kind.
      if (v.is_null()) return true;  // leaves the field as it is
      if (t.field->is_repeated()) return Fail(TypeError(t.path, "an array"));
      if (t.field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        return Fail(TypeError(t.path, "an object"));
      }
    } else {
      if (!Counted()) return false;
      if (t.field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        if (!v.is_null()) return Fail(TypeError(t.path, "an object"));
        // Matches ReadMessage: a null element adds an empty message, and it has been counted like
        // any other element.
        t.msg->GetReflection()->AddMessage(t.msg, t.field);
        return true;
      }
    }
    if (auto st = SetScalar(v, *t.msg, t.field, t.path); !st) return Fail(std::move(st));
    return true;
  }

  // Handles the start of an object or array by pushing a frame, except inside a skipped subtree,
  // where only the depth grows. Each accepted start is undone by one Close.
  bool Open(bool object) {
    if (frames_.empty()) {
      if (!object) return Fail(TypeError("value", "an object"));
      frames_.push_back({Frame::kMessage, &out_, nullptr, "", "", 0, 0});
      return true;
    }
    if (frames_.back().kind == Frame::kSkip) {
      ++frames_.back().depth;
      return true;
    }
    Target t = Next();
    if (t.field == nullptr) {
      // Starts at depth 1 for the value just opened. For an unknown key with [{"a":[1]}] the depth
      // goes 1, 2, 3 and back to 0, and only then is the frame removed.
      frames_.push_back({Frame::kSkip, nullptr, nullptr, "", "", 0, 1});
      return true;
    }
    const bool message = t.field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    const Reflection* refl = t.msg->GetReflection();
    // Only a value directly under a key can open a list. An array inside a list has `element` set
    // and falls through to the checks below, which refuse it.
    if (!t.element && t.field->is_repeated()) {
      if (object) return Fail(TypeError(t.path, "an array"));
      frames_.push_back({Frame::kList, t.msg, t.field, std::move(t.path), "", 0, 0});
      return true;
    }
    if (!message) {
      // The error a scalar field gives for a value that is not a scalar.
      return Fail(SetScalar(object ? json::object() : json::array(), *t.msg, t.field, t.path));
    }
    if (!object) return Fail(TypeError(t.path, "an object"));
    // Counted before the element is added, so the message does not grow past the limit. Single
    // submessages are not counted.
    if (t.element && !Counted()) return false;
    // A single submessage given twice continues in the same object, so its second occurrence
    // merges into the first. `sub` belongs to the parent message; the frame only borrows it.
    Message* sub = t.element ? refl->AddMessage(t.msg, t.field) : refl->MutableMessage(t.msg, t.field);
    frames_.push_back({Frame::kMessage, sub, nullptr, std::move(t.path), "", 0, 0});
    return true;
  }

  bool Close() {
    Frame& top = frames_.back();
    // For a skipped subtree the frame stays until its outermost bracket closes; other frames go at
    // their first end event.
    if (top.kind == Frame::kSkip && --top.depth > 0) return true;
    frames_.pop_back();
    return true;
  }

  Message& out_;
  std::vector<Frame> frames_;
  std::size_t items_ = 0;
  hx::Status status_;
};

}  // namespace

hx::Status ParsePlainJson(std::string_view text, Message& out) {
  // Checked before the reader exists, so text that is nested too deep leaves `out` untouched.
  if (!hx::json::WithinDepth(text)) {
    return hx::Fail(hx::kInvalidArgument, "plain json: nested deeper than " +
                                              std::to_string(hx::json::kMaxDepth) + " levels");
  }
  MessageReader reader(out);
  try {
    // Reads one value and leaves the rest of the input alone.
    const bool read = json::sax_parse(text.begin(), text.end(), &reader,
                                      json::input_format_t::json, /*strict=*/false);
    // Covers a parser that stopped without the reader having recorded a reason; otherwise Result
    // carries the error.
    if (!read && !reader.Failed()) {
      return hx::Fail(hx::kInvalidArgument, "plain json: unreadable text");
    }
  } catch (const json::exception& e) {
    return hx::Fail(hx::kInvalidArgument, std::string("plain json: ") + e.what());
  }
  return reader.Result();
}

nlohmann::ordered_json ToPlainJson(const Message& msg) {
  // ordered_json keeps keys in the order they are inserted, which the loop makes the schema's
  // order; nlohmann's default json type would sort them by name.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const auto* desc = msg.GetDescriptor();
  const Reflection* refl = msg.GetReflection();
  for (int n = 0; n < desc->field_count(); ++n) {
    const FieldDescriptor* f = desc->field(n);
    if (f->is_repeated()) {
      const int size = refl->FieldSize(msg, f);
      // An empty list is left out, but a list of zero values is not: one empty item is written as
      // [{}].
      if (size == 0) continue;
      auto arr = nlohmann::ordered_json::array();
      for (int i = 0; i < size; ++i) arr.push_back(ScalarJson(msg, f, i));
      out[f->name()] = std::move(arr);
    } else if (refl->HasField(msg, f)) {
      // Without explicit presence, HasField is false exactly for the zero value.
      out[f->name()] = ScalarJson(msg, f, 0);
    }
  }
  return out;
}

// With its default settings dump adds no spaces or line breaks, and it throws json::type_error for
// a string that is not valid UTF-8.
std::string PlainJsonText(const Message& msg) { return ToPlainJson(msg).dump(); }

}  // namespace hx::pb
