// api/forwarders.h: the flat functions through which plug-ins and the library's own helpers
// reach the one user manager's managers (Nelvor::UserManager()).
//
// Each function takes the manager named by its namespace from the user manager and calls the
// operation of the same name, returning its result unchanged; it adds no checks of its own.
#pragma once

#include <string>

namespace Nelvor::API {

namespace ProfileManager {
// The logged-in profile's sync folder (empty when none is set).
std::string getNelvorSyncDir();
// The setting "AppRoot".
std::string getAppRoot();
// The profile's user data folder: the chosen one, else the profile folder's "\userdata".
std::string getProfileUserDataDir();
}  // namespace ProfileManager

namespace PathFilterManager {
// The logged-in profile's path filters joined by "|" (backslashes doubled); empty when none.
std::string pathFilterRegex();
}  // namespace PathFilterManager

}  // namespace Nelvor::API
