// proto/pb/plain_json.h: the plain JSON form of the wire messages.
//
// The plain form keys every field by its schema name ("network_id", "item_id", "is_dir", ...),
// writes enums as their numbers and 64-bit integers as JSON numbers. It is not the canonical
// Protocol Buffers JSON mapping: the camel-case names ("networkId") and enum names ("UPDATE") are
// not read as fields, and quoted numbers are refused.
//
// Reading: keys the message does not have are ignored (so a camel-case key is ignored too); a
// null value leaves the field as it is; a value of the wrong JSON type, a number outside the
// field's range or a fraction where an integer belongs fails with hx::kInvalidArgument and the
// field's path in the text. Writing leaves out every field that holds its zero value (empty text,
// 0, false, absent message, empty list), so a zero message is "{}". Fields come in schema order.
//
// All functions are pure and thread-safe.
#pragma once

#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace hx::pb {

// Fills `out` from the JSON object `in` (on top of what `out` already holds).
hx::Status FromPlainJson(const nlohmann::json& in, google::protobuf::Message& out);

// The most elements of repeated fields one text may give a message, all fields together.
inline constexpr std::size_t kMaxPlainJsonItems = 100000;

// Reads the first JSON value of `text` into `out`; whatever follows that value is not read.
// Malformed JSON fails with hx::kInvalidArgument, more than kMaxPlainJsonItems elements with
// hx::kLimitReached. The text is read straight into the message (no document is built), so the
// memory it takes is in proportion to what the message keeps; a key given twice adds to (a
// list) or overwrites (a value) what the first gave.
hx::Status ParsePlainJson(std::string_view text, google::protobuf::Message& out);

// The plain JSON object of `msg`, without zero-valued fields.
nlohmann::ordered_json ToPlainJson(const google::protobuf::Message& msg);

// ToPlainJson(msg) as compact text.
std::string PlainJsonText(const google::protobuf::Message& msg);

}  // namespace hx::pb
