/*
 * Gives long URLs six-character codes and resolves them again, with the pairs kept in the
 * logged-in profile's config database. Each operation that needs the database checks the login
 * first and otherwise returns false or an empty string. Adding a URL reuses its stored code if
 * there is one; if not, it derives candidates by hashing until one is free.
 */
#include "platform/system/short_url_manager.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <cstdint>
#include <string_view>

#include "platform/data/activity.h"
#include "platform/misc/config_db.h"
#include "platform/misc/profile_session.h"

namespace Nelvor::System {

using Misc::activeConfigDb;
using Misc::isProfileLoggedIn;

namespace {

// Candidates tried for one long URL before giving up on a free code.
constexpr int kMaxCandidates = 16;

// Poco::DateTime holds UTC, so the stored times do not depend on the local time zone.
std::string nowText() {
  return Poco::DateTimeFormatter::format(Poco::DateTime(), Data::Activity::kDateFormat);
}

}  // namespace

std::string ShortURLManager::makeShortCode(const std::string& text) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz012345";
  Poco::MD5Engine md5;
  md5.update(text);
  const std::string hex = Poco::DigestEngine::digestToHex(md5.digest());
  std::uint32_t value = static_cast<std::uint32_t>(std::stoul(hex.substr(0, 8), nullptr, 16));
  // 30 bits are six groups of five, one per letter. For "abc" the digest starts with 90015098, the
  // mask leaves 10015098, and its lowest five bits are 24, the letter y; the next group is 4, the
  // letter e.
  value &= 0x3fffffff;
  std::string code;
  for (int i = 0; i < 6; ++i) {
    code += kAlphabet[value & 0x1f];
    value >>= 5;
  }
  return code;
}

bool ShortURLManager::addShortURL(const std::string& longUrl, std::string& shortCode) {
  if (!isProfileLoggedIn()) return false;
  Misc::ConfigDb* db = activeConfigDb();
  const std::string existing = db->getShortURL(longUrl);
  if (!existing.empty()) {
    shortCode = existing;
    return true;
  }
  // The first candidate is the URL's own code; a code that already stands for another URL
  // would make that URL unreachable, so later candidates derive from the URL and a counter.
  for (int n = 0; n < kMaxCandidates; ++n) {
    // For "abc" the second candidate is the code of "abc#1".
    const std::string code = makeShortCode(n == 0 ? longUrl : longUrl + "#" + std::to_string(n));
    if (!db->getLongURL(code).empty()) continue;
    const std::string now = nowText();
    // A failed insert ends the search, since another code would not cure it; shortCode is written
    // only on success.
    if (!db->addShortURL(longUrl, code, now, now)) return false;
    shortCode = code;
    return true;
  }
  return false;
}

std::string ShortURLManager::getShortURL(const std::string& longUrl) {
  return isProfileLoggedIn() ? activeConfigDb()->getShortURL(longUrl) : "";
}

std::string ShortURLManager::getLongURL(const std::string& shortCode) {
  return isProfileLoggedIn() ? activeConfigDb()->getLongURL(shortCode) : "";
}

bool ShortURLManager::updateAccessTime(const std::string& shortCode) {
  return isProfileLoggedIn() && activeConfigDb()->updateAccessTime(shortCode, nowText());
}

bool ShortURLManager::deleteLongURL(const std::string& longUrl) {
  return isProfileLoggedIn() && activeConfigDb()->deleteLongURL(longUrl);
}

bool ShortURLManager::deleteShortURL(const std::string& shortCode) {
  return isProfileLoggedIn() && activeConfigDb()->deleteShortURL(shortCode);
}

std::string ShortURLManager::getShortURLListXML() {
  return isProfileLoggedIn() ? activeConfigDb()->getShortURLListXML() : "";
}

}  // namespace Nelvor::System
