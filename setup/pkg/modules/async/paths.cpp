#include "setup/pkg/modules/async/paths.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "pkg/compat/compat.h"
#include "pkg/quote/quote.h"
#include "pkg/slashpath/slashpath.h"
#include "pkg/winpath/winpath.h"

namespace hx::setup::async {
namespace {

constexpr std::string_view kServerPrefix = "rabbitmq_server-";

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    if (part.empty()) continue;
    joined = joined.empty() ? std::string(part) : winpath::Join(joined, part);
  }
  return joined.empty() ? std::string() : winpath::Clean(joined);
}

std::string installerPath(std::string_view root, std::string_view name) {
  return slashpath::Join({root, "installers", name});
}

bool samePath(std::string_view a, std::string_view b) {
  auto form = [](std::string_view p) {
    p = Trim(Trim(p, " \t\r\n\v\f"), "\"");
    return Lower(winpath::Clean(p));
  };
  return form(a) == form(b);
}

std::string serverBaseFromBinary(std::string_view command_line) {
  std::string_view program;
  if (command_line.starts_with('"')) {
    const auto close = command_line.find('"', 1);
    program = close == std::string_view::npos ? command_line : command_line.substr(1, close - 1);
  } else {
    program = command_line.substr(0, command_line.find(' '));
  }
  std::string folder = winpath::Dir(winpath::Clean(program));
  while (true) {
    const std::string parent = winpath::Dir(folder);
    if (parent == folder) return "";  // a root is never examined
    if (Lower(winpath::Base(folder)).starts_with(kServerPrefix)) return parent;
    folder = parent;
  }
}

hx::Result<std::string> globPluginsBat(std::string_view folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(compat::Utf8Path(winpath::ToNative(folder)), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = compat::Utf8String(it->path().filename());
    if (!name.starts_with(kServerPrefix)) continue;
    const std::string script = joinPath({folder, name, "sbin", "rabbitmq-plugins.bat"});
    std::error_code exists_ec;
    if (std::filesystem::exists(compat::Utf8Path(winpath::ToNative(script)), exists_ec))
      names.push_back(name);
  }
  if (names.empty())
    return hx::Fail(hx::kNotFound, "no rabbitmq-plugins.bat under " + hx::Quote(folder));
  std::sort(names.begin(), names.end());
  return joinPath({folder, names.back(), "sbin", "rabbitmq-plugins.bat"});
}

}  // namespace hx::setup::async
