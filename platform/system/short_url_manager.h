// system/short_url_manager.h: six-character short codes for long URLs of the logged-in profile.
//
// A process-wide object (Nelvor::ShortURLManager()). A long URL keeps the code it was given
// first; the code is derived from the URL's MD5 digest, and when that code already stands for
// another long URL the next candidate of the same derivation is taken instead. Operations
// answer their empty result when no profile is logged in. Stateless; any thread.
#pragma once

#include <string>

namespace Nelvor::System {

class ShortURLManager {
 public:
  ShortURLManager() = default;
  ~ShortURLManager() = default;
  ShortURLManager& operator=(const ShortURLManager&) { return *this; }

  // The long URL's code (an existing one, or a new one that is stored); false when no profile
  // is logged in or the new code could not be stored.
  bool addShortURL(const std::string& longUrl, std::string& shortCode);
  std::string getShortURL(const std::string& longUrl);
  std::string getLongURL(const std::string& shortCode);
  bool updateAccessTime(const std::string& shortCode);
  bool deleteLongURL(const std::string& longUrl);
  bool deleteShortURL(const std::string& shortCode);
  std::string getShortURLListXML();

  // The code of a text: MD5 hex, first 8 digits as a number masked to 30 bits, then six
  // letters of "abcdefghijklmnopqrstuvwxyz012345", lowest 5 bits first ("abc" -> "yeucai").
  static std::string makeShortCode(const std::string& text);
};

}  // namespace Nelvor::System
