/*
 * Picks the translation language from an explicit preference or the system's locale, and passes
 * its name to the base template's setLanguage. Chinese locales are matched by their whole name,
 * others by the language part before the hyphen, and anything unmatched becomes English. The
 * explicit instantiation at the end supplies the code that the header's extern template
 * declaration leaves out.
 */
#include "connector/po_manager.h"

#include <Poco/Logger.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

namespace Harbex {

PoManager::PoManager(hx::os::SystemInfo* system)
    : system_(system != nullptr ? system : &hx::os::DefaultSystemInfo()) {}

std::string PoManager::languageForLocale(const std::string& locale) {
  if (locale == "zh-CN" || locale == "zh-SG") return "chinese-simplified";
  if (locale == "zh-HK" || locale == "zh-TW") return "chinese-traditional";
  // Exactly two parts are needed: " es - MX " trims to es and MX and gives spanish, while "fr" and
  // "sr-Latn-RS" give english.
  const Poco::StringTokenizer parts(locale, "-", Poco::StringTokenizer::TOK_TRIM);
  if (parts.count() != 2) return "english";
  static const std::pair<const char*, const char*> kByLanguage[] = {
      {"es", "spanish"}, {"nl", "dutch"},  {"it", "italian"},
      {"fr", "french"},  {"de", "german"}, {"ko", "korean"},
  };
  for (const auto& [code, language] : kByLanguage) {
    if (parts[0] == code) return language;
  }
  return "english";
}

void PoManager::selectLanguage(const std::string& preferred) {
  Poco::Logger& log = Poco::Logger::get("PoManager");
  const std::string locale = system_->DefaultLocaleName().substr(0, 85);
  log.information("Locale : " + locale);
  const std::string fallback = locale.empty() ? "english" : languageForLocale(locale);
  log.information("Default Language : " + fallback);
  const std::string language = preferred.empty() ? fallback : preferred;
  log.trace("Setting language to " + language);
  setLanguage(language);
}

}  // namespace Harbex

template class Nelvor::Util::BasicPoManager<Harbex::PoTraits>;
