#include "fuzz/connector/fuzz_inputs.h"

#include <Poco/Exception.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "connector/hx_xml_handler.h"
#include "connector/hx_default_cfg.h"
#include "connector/nelvor_xml_parser.h"
#include "fuzz/invariant.h"
#include "os/testing/fake_system_info.h"

namespace hx::connector::fuzz {
namespace {

using hx::fuzz::Check;

std::string Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

void XmlReplies(const std::uint8_t* data, std::size_t size) {
  const std::string text = Text(data, size);
  for (const char* tag : {"entry", "share", "command", "meta"}) {
    Harbex::HXXmlHandler handler(tag);
    std::istringstream in(text);
    try {
      Harbex::parseReply(in, handler);
    } catch (const Poco::Exception&) {
    }
    for (const auto& list : {handler.getRecordList(), handler.getMetaList()})
      for (const auto& record : list) Check(record != nullptr, "every record is there");
    std::istringstream again(text);
    (void)Harbex::NelvorXmlParser().parseNelvorXML(tag, again);
  }
}

void PropertyList(const std::uint8_t* data, std::size_t size) {
  static const std::string file =
      (std::filesystem::temp_directory_path() /
       ("hx_plist_fuzz." + std::to_string(::getpid()) + ".plist"))
          .string();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  hx::os::testing::FakeSystemInfo system;
  Harbex::DefaultCfgSource source;
  source.sourceKind = 1;
  source.system = &system;
  source.plistFile = file;
  const Harbex::HXDefaultCfg cfg(source);
  std::vector<std::string> keys;
  cfg.getKeys(keys);
  for (const std::string& key : keys) (void)cfg.getExpandedValue(key);
}

}  // namespace hx::connector::fuzz
