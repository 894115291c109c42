// pkg/json/depth.h: a nesting bound for JSON texts from outside, ahead of nlohmann's parser.
//
// nlohmann's parser itself does not recurse, but the value it builds costs tens of bytes per
// level, so a text of nothing but "[" costs many times its own size before it turns out to be
// wrong. WithinDepth walks the text's first value with the library's event reader, holding no
// value, and stops at the first array or object that would open past the bound; Parse reads a
// text that passes it.
//
// Header-only, for every program that reads JSON with nlohmann. All functions are pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hx::json {

// The most arrays and objects a text may hold open at once: far beyond any document of ours.
inline constexpr std::size_t kMaxDepth = 256;

namespace detail {

// Counts how deep the arrays and objects go, and stops once they pass the bound; a syntax
// error stops the walk too, and is left to the parse proper to report.
struct DepthCounter {
  using json = nlohmann::json;
  std::size_t max_depth;
  std::size_t depth = 0;
  bool too_deep = false;

  bool enter() {
    if (++depth <= max_depth) return true;
    too_deep = true;
    return false;
  }
  bool leave() {
    --depth;
    return true;
  }
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return enter(); }
  bool key(json::string_t&) { return true; }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) { return enter(); }
  bool end_array() { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

}  // namespace detail

// False when the first JSON value of `text` opens arrays and objects more than `max_depth`
// deep; what follows that value is not read, and a malformed text is not this check's concern.
inline bool WithinDepth(std::string_view text, std::size_t max_depth = kMaxDepth) {
  detail::DepthCounter counter{.max_depth = max_depth};
  nlohmann::json::sax_parse(text.begin(), text.end(), &counter,
                            nlohmann::json::input_format_t::json, /*strict=*/false);
  return !counter.too_deep;
}

// nlohmann::json::parse(text, nullptr, false) within the bound: a discarded value (is_discarded)
// for a malformed text and for one nested deeper than `max_depth`.
inline nlohmann::json Parse(std::string_view text, std::size_t max_depth = kMaxDepth) {
  if (!WithinDepth(text, max_depth)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// nlohmann::json::parse(text) within the bound: throws std::length_error for a text nested deeper
// than `max_depth`, and the library's parse_error for a malformed one.
inline nlohmann::json ParseOrThrow(std::string_view text, std::size_t max_depth = kMaxDepth) {
  if (!WithinDepth(text, max_depth)) {
    throw std::length_error("JSON nested deeper than " + std::to_string(max_depth) + " levels");
  }
  return nlohmann::json::parse(text);
}

}  // namespace hx::json
