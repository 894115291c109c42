#include "panel/dialog_texts.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "pkg/compat/compat.h"
#include "pkg/winpath/winpath.h"

namespace Nelvor::Sync {
namespace {

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(hx::compat::Utf8Path(hx::winpath::ToNative(path)), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(hx::compat::Utf8Path(hx::winpath::ToNative(path)), ec);
}

}  // namespace

std::string VersionText() {
  std::string version = "Unknown";
  std::string manifest = "htdocs\\public\\manifest.xml";
  if (!Exists(manifest)) manifest = "htdocs\\core\\manifest.xml";
  if (!Exists(manifest)) return "v: " + version;
  if (auto text = ReadWhole(manifest)) {
    constexpr std::string_view kOpen = "<Version>";
    if (auto open = text->find(kOpen); open != std::string::npos) {
      const auto from = open + kOpen.size();
      const auto close = text->find("</Version>", from);
      version = text->substr(from, close == std::string::npos ? std::string::npos : close - from);
    }
  }
  if (auto base = ReadWhole("version.txt"); base && !base->empty())
    version += ", Base Components: " + *base;
  return "v: " + version;
}

std::string PortsText(const std::string& http_port, const std::string& https_port) {
  std::string text = "Webserver Ports: ";
  if (!http_port.empty()) text += http_port + ",";
  text += https_port;
  text += "   Database Port: 27017";
  return text;
}

}  // namespace Nelvor::Sync
