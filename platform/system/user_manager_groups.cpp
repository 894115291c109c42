// The user manager's group, language and legal-text operations: a new group of the logged-in
// profile, the language of the interface and its translations, and the legal and credits texts
// of "resources.zip".
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/String.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/data/activity.h"
#include "platform/data/auth_key.h"
#include "platform/data/exception.h"
#include "platform/data/group.h"
#include "platform/data/group_manager.h"
#include "platform/data/raw_data.h"
#include "platform/misc/ini_config_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/system/group_picture.h"
#include "platform/system/user_manager.h"
#include "platform/util/http.h"
#include "platform/util/path.h"
#include "platform/util/po_manager.h"
#include "platform/util/readable_text.h"

namespace Nelvor::System {

namespace {

// The trailing "::" lets a bare handler name be appended directly, so "onGetTOS" becomes
// "Nelvor::System::UserManager::onGetTOS", the form in which refusals name the operation in the
// log.
constexpr const char* kQualified = "Nelvor::System::UserManager::";

std::string qualified(const char* handler) { return std::string(kQualified) + handler; }

// The English text is itself the lookup key, so rewording a message at its call site also means
// changing the matching msgid in the translation sets.
std::string translate(const std::string& text) { return Nelvor::PoManager()->getTranslation(text); }

// The language named by a code of the interface; empty for a code it does not know.
std::string languageOfCode(const std::string& code) {
  // Built on the first call and constant afterwards. Keys match exactly, including case: "zh_CN"
  // gives "chinese-simplified", while "zh_cn" and "DE" are not found. The values go to the
  // translation manager as they stand, so they have to equal its set names.
  static const std::map<std::string, std::string> kLanguages = {
      {"en", "english"},
      {"nl", "dutch"},
      {"fr", "french"},
      {"de", "german"},
      {"it", "italian"},
      {"es", "spanish"},
      {"el", "greek"},
      {"pl", "polski"},
      {"lv", "latvian"},
      {"bg", "bulgarian"},
      {"zh_CN", "chinese-simplified"},
      {"zh_TW", "chinese-traditional"},
      {"ru", "russian"},
      {"pt", "portuguese"},
  };
  const auto found = kLanguages.find(code);
  return found == kLanguages.end() ? std::string() : found->second;
}

// The group picture from the file at the Windows-form path, or none when the path is empty, the
// file is missing or cannot be read as a picture.
std::shared_ptr<Data::RawData> groupPicture(const std::string& path) {
  if (path.empty()) return nullptr;
  const std::string native = Util::nativePath(path);
  try {
    // A missing file is an ordinary case and leaves no log line; only a failure while checking or
    // reading the file is traced below.
    if (!Poco::File(native).exists()) return nullptr;
    return makeGroupPicture(native);
  } catch (const Nelvor::Exception& e) {
    Poco::Logger::get("UserManager").trace(std::string("Exception ") + e.what());
  } catch (const Poco::Exception& e) {
    // displayText() is used because what() on a Poco exception gives just the class name, without
    // the message. Both handlers fall through to the null return, so a bad picture does not stop
    // the group from being created.
    Poco::Logger::get("UserManager").trace("Exception " + e.displayText());
  }
  return nullptr;
}

}  // namespace

// Reads the form, settles the picture, checks the name against the stored groups, then stores the
// group. Each failure answers with result 0 and returns before the activity is written, so an
// activity exists only for a group that was really added.
void UserManager::onAddNewGroup(const void*, Request& request) {
  // A true return means the refusal has already been answered; sending anything more here would
  // answer the request twice.
  if (refuseUnauthenticated(request, qualified("onAddNewGroup"))) return;
  std::string imagePath;
  int type = 0;
  std::string description;
  std::string name;
  // The four fields are mandatory. get() throws NotFoundException for the first absent one, so a
  // single handler covers them all, and nothing has been stored by then. A field that is present
  // but empty passes.
  try {
    const auto form = getRequestForm(request, false);
    imagePath = form->get("imagepath");
    type = std::atoi(form->get("type").c_str());
    description = Util::sanitizeString(form->get("desc"), true);
    name = form->get("name");
  } catch (const Poco::NotFoundException&) {
    sendResponse(request, Util::HTTP::getXMLResult("addnewgroup", 0, ""));
    return;
  }

  std::shared_ptr<Data::RawData> image = groupPicture(imagePath);
  // The standard picture is taken from the archive as it is and does not go through
  // makeGroupPicture().
  if (!image) Util::HTTP::loadVfsFile(image, "resources.zip", "standard/group.png");
  auto group = std::make_shared<Data::Group>(Util::sanitizeString(name, true), description, image,
                                             static_cast<Data::Group::GroupType>(type));

  std::vector<std::shared_ptr<Data::Group>> groups;
  groupManager->groupCollectionGet(groups);
  const std::string lowered = Poco::toLower(name);
  for (const auto& existing : groups) {
    // Both sides are lowered, so "FAMILY" collides with a stored "Family".
    if (Poco::toLower(existing->getGroupName()) == lowered) {
      sendResponse(request,
                   Util::HTTP::getXMLResult(
                       "addnewgroup", 0,
                       translate("Group is not created because a Group already exists with the "
                                 "same name.")));
      return;
    }
  }

  // A failed store answers with an empty message, unlike the duplicate above, which explains
  // itself in the interface's language.
  if (!groupManager->groupAdd(group, "O")) {
    sendResponse(request, Util::HTTP::getXMLResult("addnewgroup", 0, ""));
    return;
  }
  sendResponse(request, Util::HTTP::getXMLResult("addnewgroup", 1, group->getGroupID().toString()));
  addActivity(Data::Activity::LEVEL_INFO, Data::Activity::SOURCE_GROUP, name + " group created");
}

// Needs only an accepted source, not a logged-in profile, so the language can be chosen before
// log-in.
void UserManager::onChangeLanguage(const void*, Request& request) {
  if (refuseBadSource(request, qualified("onChangeLanguage"))) return;
  const std::string failed = "<changelanguagefail></changelanguagefail>";
  try {
    const auto form = getRequestForm(request, false);
    std::string language;
    // "lang" is tested first and wins when both fields are sent. A "lang" that is empty after
    // cleaning fails without changing anything.
    if (form->has("lang")) {
      language = Util::sanitizeString(form->get("lang"), true);
      if (language.empty()) {
        sendResponse(request, failed);
        return;
      }
    } else if (form->has("code")) {
      // An unknown code yields the empty language, which is still set, stored and answered as a
      // success, as is a request with neither field.
      language = languageOfCode(form->get("code"));
    }
    Poco::Logger::get("UserManager").trace("Changing Language to " + language);
    // The first call changes the running interface, the second keeps the choice in the
    // configuration.
    Nelvor::PoManager()->setLanguage(language);
    Nelvor::Settings()->getIniConfigManager()->setConfigValue("Settings", "Language", language);
  } catch (...) {
    sendResponse(request, failed);
    return;
  }
  // Sent outside the try block, so an exception from sending it cannot trigger a second, failing
  // answer.
  sendResponse(request, "<changelanguageok></changelanguageok>");
}

void UserManager::onGetLanguageList(const void*, Request& request) {
  if (refuseBadSource(request, qualified("onGetLanguageList"))) return;
  const std::string current = Nelvor::PoManager()->getLanguage();
  std::string document = "<languages>";
  for (const std::string& language : Nelvor::PoManager()->getTranslationLanguageList()) {
    // Names are compared exactly. When the current language is empty or not in the list, every
    // entry carries 0.
    document += "<language><name>" + language + "</name><current>" +
                (language == current ? "1" : "0") + "</current></language>";
  }
  sendResponse(request, document + "</languages>");
}

void UserManager::onGetUITranslations(const void*, Request& request) {
  if (refuseBadSource(request, qualified("onGetUITranslations"))) return;
  const auto form = getRequestForm(request, false);
  // Without a tag the request means the "core" set; other sets are reached by the tag they were
  // registered under.
  const std::string tag = form->has("tag") ? form->get("tag") : std::string("core");
  sendResponse(request, Nelvor::PoManager()->getTranslationXML(tag));
}

// The terms need only an accepted source, because they must be readable before log-in. The other
// three texts below require an authenticated profile.
void UserManager::onGetTOS(const void*, Request& request) {
  if (refuseBadSource(request, qualified("onGetTOS"))) return;
  sendResourceFile(request, "docs/tos.txt");
}

void UserManager::onGetAck(const void*, Request& request) {
  if (refuseUnauthenticated(request, qualified("onGetAck"))) return;
  sendResourceFile(request, "docs/ack.txt");
}

void UserManager::onGetPrivacy(const void*, Request& request) {
  if (refuseUnauthenticated(request, qualified("onGetPrivacy"))) return;
  sendResourceFile(request, "docs/privacy.txt");
}

void UserManager::onGetContributions(const void*, Request& request) {
  if (refuseUnauthenticated(request, qualified("onGetContributions"))) return;
  sendResourceFile(request, "docs/contributions.txt");
}

}  // namespace Nelvor::System
