// The user manager's operations on the profiles themselves: the profile list and pictures, the
// creation page, the id check, creation and recovery, deletion and reset, and the announcement of
// the logged-in profile to the sync service.
#include <Poco/File.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/String.h>

#include <string>

#include "platform/data/auth_key.h"
#include "platform/data/profile_manager.h"
#include "platform/data/records.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/system/dispatcher.h"
#include "platform/system/user_manager.h"
#include "platform/util/http.h"
#include "platform/util/message_util.h"
#include "platform/util/path.h"
#include "platform/util/po_manager.h"
#include "platform/util/readable_text.h"

namespace Nelvor::System {

namespace {

using Data::AuthKey;

constexpr const char* kQualified = "Nelvor::System::UserManager::";
constexpr const char* kRemoteCreationOff =
    "Remote Profile Creation is not enabled, please enable it first";

std::string translate(const std::string& text) { return Nelvor::PoManager()->getTranslation(text); }

// Only AUTH_LOCATION_LOCAL counts, so a caller marked trusted meets the same limits as a remote
// one.
bool isLocal(const UserManager::Request& request) {
  return request->getAuthKey().authLocation() == AuthKey::AUTH_LOCATION_LOCAL;
}

// The result can differ from the input in more than markup: "a <b>hint</b>" becomes "a hint", and
// "(Name)" becomes "&#40;Name&#41;". Text that must stay byte for byte, such as a password, must
// not pass through here.
std::string cleaned(const std::string& text) { return Util::sanitizeString(text, true); }

// The field's text, or empty when the form lacks it.
std::string optionalField(const Poco::Net::HTMLForm& form, const std::string& name) {
  return form.has(name) ? form.get(name) : std::string();
}

}  // namespace

void UserManager::onGetProfileList(const void*, Request& request) {
  // When refuseBadSource returns true the caller has already been answered, so the handler must
  // return without sending a second reply. The other handlers that start this way follow the same
  // rule.
  if (refuseBadSource(request, std::string(kQualified) + "onGetProfileList")) return;
  // For callers that are not local the flag is true, and the list then hides the hint and gives
  // the plain name as display name.
  sendResponse(request, profileManager->getProfileList(appRoot, !isLocal(request)));
}

void UserManager::onGetProfileImage(const void*, Request& request) {
  if (refuseBadSource(request, std::string(kQualified) + "onGetProfileImage")) return;
  auto reply = Util::MessageUtil::createNewMessage("SyncProxyService", "SYNC");
  const auto form = getRequestForm(request, false);
  std::string name = form->has("profile") ? cleaned(form->get("profile")) : std::string();
  // The name becomes a folder in the path below, so only letters and digits may pass. "..%2Fann"
  // decodes to "../ann", fails the test and falls back to the logged-in profile, or to the
  // standard picture when nobody is logged in.
  if (name.empty() || !Util::isAlphaNumeric(name)) name = profileManager->getProfile();

  bool loaded = false;
  if (!name.empty()) {
    const std::string picture = Util::joinWindowsPath(
        Util::joinWindowsPath(Util::joinWindowsPath(appRoot, "profiles"), name), "profile.png");
    // An error while looking at or loading the picture must not leave the caller without a reply;
    // it ends in the standard picture instead.
    try {
      const Poco::File file(Util::nativePath(picture));
      if (file.exists() && file.canRead()) {
        Util::HTTP::loadFile(reply, picture);
        loaded = true;
      }
    } catch (...) {
      loaded = false;
    }
  }
  if (!loaded) Util::HTTP::loadVfsFile(reply, "resources.zip", "standard/profile.png");
  (*reply)["SyncProxyService"]["Token"] = (*request)["SyncProxyService"]["Token"];
  // This reply carries a file rather than XML, so it is built and posted here instead of through
  // sendResponse. That is why the request's Token has to be copied over by hand first.
  dispatcher->postMessage(reply);
}

void UserManager::onBeginProfileCreation(const void*, Request& request) {
  if (refuseBadSource(request, std::string(kQualified) + "onBeginProfileCreation")) return;
  // A logged-in profile forbids creation even to a local caller. Otherwise the RemoteAdmin switch
  // opens it to everyone, and with the switch off only a local caller is allowed.
  bool allowed = true;
  if (profileManager->isProfileLoggedIn()) {
    allowed = false;
  } else if (!profileManager->allowRemoteAdmin()) {
    allowed = isLocal(request);
  }
  const std::string domain = Nelvor::Settings()->getSetting("Domain").getString();
  sendResponse(request, "<profilecreation><profilecreationrecord><creation>1</creation><domain>" +
                            domain + "</domain><creationallowed>" + (allowed ? "1" : "0") +
                            "</creationallowed><reason>" +
                            (allowed ? std::string() : std::string(kRemoteCreationOff)) +
                            "</reason><savepassword>0</savepassword></profilecreationrecord>"
                            "</profilecreation>");
}

// The checks run from the manager's state to the caller's location to the form, and the profile
// manager is asked last, so a refused request causes no traffic to the account service.
void UserManager::onCheckID(const void*, Request& request) {
  if (refuseBadSource(request, std::string(kQualified) + "onCheckID")) return;
  const auto refuse = [&](const std::string& text) {
    sendResponse(request, Util::HTTP::getXMLResult("checkid", 0, translate(text)));
  };
  if (profileManager->isProfileLoggedIn()) {
    refuse("Cannot perform checkid when profile is logged in");
    return;
  }
  if (!isLocal(request) && !profileManager->allowRemoteAdmin()) {
    refuse("Cannot perform checkid from remote location");
    return;
  }
  const auto form = getRequestForm(request, true);
  if (!form->has("id")) {
    refuse("incomplete form data");
    return;
  }
  // Creation lower-cases the profile name too, so the id asked about is the one that would be
  // created: "Abcd" is checked as "abcd".
  const std::string id = Poco::toLower(form->get("id"));
  if (id.size() < 4 || !Util::isAlphaNumeric(id)) {
    refuse("bad ID");
    return;
  }
  sendResponse(request, profileManager->checkID(id));
}

void UserManager::onCreateProfile(const void*, Request& request) {
  if (refuseBadSource(request, std::string(kQualified) + "onCreateProfile")) return;
  createOrRecoverProfile(request, false);
}

void UserManager::onRecoverProfile(const void*, Request& request) {
  if (refuseBadSource(request, std::string(kQualified) + "onRecoverProfile")) return;
  createOrRecoverProfile(request, true);
}

// Both operations share these steps; the flag selects the operation name in the reply, the wording
// of refusals, the required fields and what the profile manager is told to do.
void UserManager::createOrRecoverProfile(const Request& request, bool recover) {
  const std::string operation = recover ? "recoverprofile" : "createprofile";
  const auto answer = [&](int result, const std::string& message) {
    sendResponse(request, Util::HTTP::getXMLResult(operation, result, message));
  };
  if (profileManager->isProfileLoggedIn()) {
    answer(0, translate(recover ? "Cannot recover profile when profile is logged in"
                                : "Cannot create profile when profile is logged in"));
    return;
  }
  const auto form = getRequestForm(request, true);
  // Read once and kept, because the same value decides later whether the switch must be closed. A
  // local creation made while it is on uses it up as well.
  const bool switchOn = profileManager->allowRemoteAdmin();
  if (!switchOn && !isLocal(request)) {
    answer(0, translate(recover ? "Cannot Recover profile from remote location"
                                : "Cannot create profile from remote location"));
    return;
  }

  Data::Profile profile;
  // Only the presence of the fields is tested; judging their values is left to createProfile.
  // Recovery also needs the email and the token, which creation treats as optional.
  const bool complete = form->has("profile") && form->has("password") &&
                        (!recover || (form->has("email") && form->has("token")));
  if (!complete) {
    answer(0, translate("Bad Request"));
    return;
  }
  if (!recover) {
    profile.setProfileImage(optionalField(*form, "profileimage"));
    profile.setHint(cleaned(optionalField(*form, "hint")));
    profile.setDisplayName(cleaned(optionalField(*form, "displayname")));
  }
  profile.setProfileName(Poco::toLower(cleaned(form->get("profile"))));
  // The password goes in unchanged, as does the recovery token below, since cleaning or
  // lower-casing would alter a secret that has to match exactly.
  profile.setPassword(form->get("password"));
  profile.setEmail(Poco::toLower(optionalField(*form, "email")));
  // The one form field "token" has two meanings: the proof for a recovery, or an optional OEM
  // token stored with a new profile.
  if (recover) {
    profile.setRecoveryToken(form->get("token"));
  } else {
    profile.setOEMAPIAuthToken(cleaned(optionalField(*form, "token")));
  }

  std::string message;
  if (!profileManager->createProfile(profile, appRoot, message, recover)) {
    answer(0, message);
    return;
  }
  // The switch serves one creation or recovery and closes behind it, before the caller hears of
  // the success.
  if (switchOn) {
    // A failed attempt has returned above, so it leaves the switch on. setValue changes the
    // running configuration and save writes it to disk; without the save a restart would find the
    // old value again.
    auto& settings = Nelvor::Settings()->getConfigEx();
    settings->setValue("RemoteAdmin", Data::VariantField(false));
    settings->save();
  }
  answer(1, message);
}

void UserManager::onDeleteProfile(const void*, Request& request) {
  if (refuseBadSource(request, std::string(kQualified) + "onDeleteProfile")) return;
  deleteOrResetProfile(request, false);
}

void UserManager::onResetProfile(const void*, Request& request) {
  if (refuseBadSource(request, std::string(kQualified) + "onResetProfile")) return;
  deleteOrResetProfile(request, true);
}

void UserManager::deleteOrResetProfile(const Request& request, bool reset) {
  const std::string operation = reset ? "resetprofile" : "deleteprofile";
  const auto answer = [&](int result, const std::string& message) {
    sendResponse(request, Util::HTTP::getXMLResult(operation, result, message));
  };
  if (profileManager->isProfileLoggedIn()) {
    answer(0, translate(reset ? "Cannot perform resetprofile profile when profile is logged in"
                              : "Cannot perform delete profile when profile is logged in"));
    return;
  }
  // Result 2 marks the refusal by location, while the other refusals give 0. Unlike creation, a
  // deletion or reset leaves the RemoteAdmin switch as it was.
  if (!isLocal(request) && !profileManager->allowRemoteAdmin()) {
    answer(2, translate(reset ? "Cannot resetprofile profile from remote location"
                              : "Cannot delete profile from remote location"));
    return;
  }
  const auto form = getRequestForm(request, true);
  if (reset) {
    if (!form->has("email") || !form->has("profile")) {
      answer(0, translate("Bad Request"));
      return;
    }
    std::string message;
    const int result = profileManager->resetProfile(Poco::toLower(cleaned(form->get("profile"))),
                                                    Poco::toLower(form->get("email")), message);
    // Any result but 1 is reported as 0 along with its message. On success the message is dropped,
    // so a service text such as "mail sent" does not reach the caller.
    answer(result == 1 ? 1 : 0, result == 1 ? std::string() : message);
    return;
  }
  // Deletion reads "profilename", whereas reset and creation read "profile". A missing field is
  // answered with an empty text here, not with "Bad Request".
  if (!form->has("password") || !form->has("profilename")) {
    answer(0, "");
    return;
  }
  // The name goes as typed: the profile manager refuses anything but a plain folder name.
  if (profileManager->deleteProfile(form->get("profilename"), form->get("password"), appRoot)) {
    answer(1, "");
  } else {
    answer(0, translate("Unable to delete profile"));
  }
}

// There is no source check here, only the location check. A local caller gets no reply at all: the
// profile's data goes to the sync service as a "profileinfo" message.
void UserManager::onGetInternalProfileInfo(const void*, Request& request) {
  if (!isLocal(request)) {
    sendResponse(request,
                 Util::HTTP::getXMLResult("AuthenticationFailed", 0, translate("Bad Location")));
    return;
  }
  profileManager->sendProfileInfo();
}

}  // namespace Nelvor::System
