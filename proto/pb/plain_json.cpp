#include "proto/pb/plain_json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <cstdint>
#include <limits>
#include <sstream>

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
  constexpr auto hi = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  constexpr auto lo = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  if (v.is_number_unsigned()) {  // every non-negative integer literal
    if (v.get<std::uint64_t>() <= hi) return static_cast<T>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {  // negative integer literals
    if (v.get<std::int64_t>() >= lo) return static_cast<T>(v.get<std::int64_t>());
  } else {
    return std::unexpected(TypeError(path, "an integer").error());
  }
  return hx::Fail(hx::kInvalidArgument, "plain json: " + path + ": number out of range");
}

hx::Status SetScalar(const json& v, Message& msg, const FieldDescriptor* f, const std::string& path);

hx::Status ReadMessage(const json& in, Message& out, const std::string& path) {
  if (!in.is_object()) return TypeError(path.empty() ? "value" : path, "an object");
  const auto* desc = out.GetDescriptor();
  const Reflection* refl = out.GetReflection();
  for (const auto& [key, value] : in.items()) {
    const FieldDescriptor* f = desc->FindFieldByName(key);
    if (f == nullptr || value.is_null()) continue;
    const std::string fpath = path.empty() ? key : path + "." + key;
    if (f->is_repeated()) {
      if (!value.is_array()) return TypeError(fpath, "an array");
      for (std::size_t i = 0; i < value.size(); ++i) {
        const std::string epath = fpath + "[" + std::to_string(i) + "]";
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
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
      if (!v.is_number()) return TypeError(path, "a number");
      const double d = v.get<double>();
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
        rep ? r->AddDouble(&msg, f, d) : r->SetDouble(&msg, f, d);
      } else {
        rep ? r->AddFloat(&msg, f, static_cast<float>(d)) : r->SetFloat(&msg, f, static_cast<float>(d));
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return hx::Fail(hx::kInternal, "plain json: " + path + ": unsupported field type");
}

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
    case FieldDescriptor::CPPTYPE_FLOAT:
      return rep ? r->GetRepeatedFloat(msg, f, i) : r->GetFloat(msg, f);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return ToPlainJson(rep ? r->GetRepeatedMessage(msg, f, i) : r->GetMessage(msg, f));
  }
  return nullptr;
}

}  // namespace

hx::Status FromPlainJson(const json& in, Message& out) { return ReadMessage(in, out, ""); }

hx::Status ParsePlainJson(std::string_view text, Message& out) {
  if (!hx::json::WithinDepth(text)) {
    return hx::Fail(hx::kInvalidArgument, "plain json: nested deeper than " +
                                              std::to_string(hx::json::kMaxDepth) + " levels");
  }
  std::istringstream is{std::string(text)};
  json value;
  try {
    is >> value;  // reads one value and leaves the rest of the input alone
  } catch (const json::exception& e) {
    return hx::Fail(hx::kInvalidArgument, std::string("plain json: ") + e.what());
  }
  return FromPlainJson(value, out);
}

nlohmann::ordered_json ToPlainJson(const Message& msg) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const auto* desc = msg.GetDescriptor();
  const Reflection* refl = msg.GetReflection();
  for (int n = 0; n < desc->field_count(); ++n) {
    const FieldDescriptor* f = desc->field(n);
    if (f->is_repeated()) {
      const int size = refl->FieldSize(msg, f);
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

std::string PlainJsonText(const Message& msg) { return ToPlainJson(msg).dump(); }

}  // namespace hx::pb
