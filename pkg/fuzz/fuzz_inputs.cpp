/*
 * Runs the shared parsers and formatters on raw bytes and checks properties that must hold for
 * whatever they read, rather than expected outputs. Each entry function views the bytes as text
 * without copying, calls the library and hands the properties to Check. They share no state and
 * may run in any order.
 */
#include "pkg/fuzz/fuzz_inputs.h"

#include <string>
#include <string_view>

#include "pkg/fuzzing/invariant.h"
#include "pkg/duration/duration.h"
#include "pkg/quote/quote.h"
#include "pkg/slashpath/slashpath.h"
#include "pkg/winpath/winpath.h"

namespace hx::fuzz {
namespace {

// The explicit size keeps zero bytes inside the text; the view is valid only as long as `data`.
std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

void Duration(const std::uint8_t* data, std::size_t size) {
  auto read = ParseDuration(Text(data, size));
  if (!read) return;
  // Durations are compared, not texts, since the formatted text may be spelled differently from
  // the input.
  auto again = ParseDuration(FormatDuration(*read));
  Check(again.has_value() && *again == *read, "duration reads back");
}

void Paths(const std::uint8_t* data, std::size_t size) {
  const std::string_view path = Text(data, size);
  const std::string clean = winpath::Clean(path);
  Check(winpath::Clean(clean) == clean, "Windows path clean is idempotent");
  (void)winpath::VolumeName(path);
  (void)winpath::IsRoot(path);
  (void)winpath::Split(path);
  // A drive-relative path ("C:a") has no separator to split at: Join would write one.
  if (clean.find('\\') != std::string::npos && !winpath::IsRoot(clean)) {
    Check(winpath::Clean(winpath::Join(winpath::Dir(clean), winpath::Base(clean))) == clean,
          "Windows path parts join back");
  }
  Check(winpath::FromNative(winpath::ToNative(clean)) == clean, "native path turns back");
  const std::string slash = slashpath::Clean(path);
  Check(slashpath::Clean(slash) == slash, "slash path clean is idempotent");
}

void Quoting(const std::uint8_t* data, std::size_t size) {
  std::string_view text = Text(data, size);
  const std::string quoted = Quote(text);
  // A 3-byte text needs at least 5 bytes quoted. The size is tested first, so front() and back()
  // never see an empty string.
  Check(quoted.size() >= text.size() + 2 && quoted.front() == '"' && quoted.back() == '"',
        "quoted text is enclosed");
  while (!text.empty()) {
    const std::size_t length = Utf8SequenceLength(text);
    Check(length <= 4 && length <= text.size(), "UTF-8 sequence lies within the text");
    // A length of 0 still moves one byte on, otherwise the loop would never end.
    text.remove_prefix(length == 0 ? 1 : length);
  }
}

}  // namespace hx::fuzz
