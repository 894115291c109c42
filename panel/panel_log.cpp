#include "panel/panel_log.h"

#include <Poco/AutoPtr.h>
#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/FileStream.h>
#include <Poco/FormattingChannel.h>
#include <Poco/PatternFormatter.h>
#include <Poco/UnicodeConverter.h>

#include <filesystem>

#include "pkg/compat/compat.h"
#include "pkg/winpath/winpath.h"

namespace Nelvor::Sync {

std::string BuildDate() { return __DATE__; }

void SetUpLog(const std::string& install_root) {
  Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter(kLogPattern));
  formatter->setProperty("times", "local");
  Poco::AutoPtr<Poco::FormattingChannel> formatting(new Poco::FormattingChannel(formatter));
  Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel);
  file->setProperty("rotation", "10 M");
  file->setProperty("purgeAge", "10 days");
  file->setProperty("purgeCount", "10");

  const std::string log_path = install_root + "\\" + kLogFileName;
  const std::string native = hx::winpath::ToNative(log_path);
  try {
    Poco::File existing(native);
    if (existing.exists()) {
      // Read-only as Windows marks it: no write permission for anyone (root included).
      const auto perms = std::filesystem::status(hx::compat::Utf8Path(native)).permissions();
      if ((perms & std::filesystem::perms::all & (std::filesystem::perms::owner_write |
                                                  std::filesystem::perms::group_write |
                                                  std::filesystem::perms::others_write)) ==
          std::filesystem::perms::none)
        return;
      // Opening for appending creates nothing and changes nothing in the file.
      Poco::FileOutputStream probe(native, std::ios::out | std::ios::app);
      probe.close();
    }
  } catch (...) {
    return;
  }

  try {
    file->setProperty("path", native);
    formatting->setChannel(file);
    formatting->open();
    // The root logger and every logger below it, those made already included.
    Poco::Logger& root = Poco::Logger::root();
    Poco::Logger::setChannel("", formatting);
    Poco::Logger::setLevel("", Poco::Message::PRIO_TRACE);
    root.information("***********HXPANEL LOG STARTUP **********");
    root.information("Running on OS : " + Poco::Environment::osName());
    root.information("Running on OS Version : " + Poco::Environment::osVersion());
    root.information("Running on OS Arch : " + Poco::Environment::osArchitecture());
    root.information("Running App Arch   : 32 bit");
    root.information("Built on : " + BuildDate());
    root.information("Host Name : " + Poco::Environment::nodeName());
  } catch (...) {
    // The panel runs on with whatever part of the log was set up.
  }
}

Poco::Logger& PanelLogger() { return Poco::Logger::get("HxPanel"); }

std::u16string ToWide(const std::string& text) {
  Poco::UTF16String wide;
  Poco::UnicodeConverter::convert(text, wide);
  return std::u16string(wide.begin(), wide.end());
}

std::u16string BuildMultiString(const std::vector<std::u16string>& entries) {
  std::u16string out;
  for (const auto& entry : entries) {
    out += entry;
    out += u'\0';
  }
  out += u'\0';
  return out;
}

}  // namespace Nelvor::Sync
