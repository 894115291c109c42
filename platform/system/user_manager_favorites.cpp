// The user manager's favourite operations: the logged-in profile's named favourite lists and
// playlists, their entries and the list of recently used files ("Recent"). All are the owner's;
// a guest asking for the lists, or to add or replace entries, gets the empty answer at once.
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/URI.h>

#include <string>
#include <vector>

#include "platform/data/auth_key.h"
#include "platform/data/favorite_record_manager.h"
#include "platform/data/message.h"
#include "platform/system/user_manager.h"
#include "platform/util/http.h"
#include "platform/util/readable_text.h"

namespace Nelvor::System {

namespace {

// Favourite requests are turned into calls on favoriteRecordManager, and its results into the XML
// answer. The handlers share one path: refuseUnauthenticated ends a refused request, then
// answerGuarded runs a lambda with the parsed form and an answer string. The text given to
// answerGuarded is the answer that stands when the lambda returns without assigning one, so most
// handlers pass their operation's result 0 there. Three handlers deal with guests before any of
// this.
constexpr const char* kClassName = "Nelvor::System::UserManager::";
// The fallback for both entry listings, so a client still gets a well-formed, empty list.
constexpr const char* kNoEntries = "<entries></entries>";

// True for exactly the guest role. Other roles below the owner's are left to
// refuseUnauthenticated.
bool isGuest(const UserManager::Request& request) {
  return request->getAuthKey().authRole() == Data::AuthKey::AUTH_ROLE_GUEST;
}

// The id of the list of that name, made with `type` when there is none; -1 when it cannot be.
int ensureList(Data::FavoriteRecordManager& favorites, const std::string& name,
               const std::string& type) {
  // An existing list is returned whatever its type; `type` matters only when the list has to be
  // made. Callers must test for -1 before using the result as a list id.
  int id = -1;
  if (favorites.doesFavoriteListExist(name, id)) return id;
  return favorites.addFavoriteList(name, type, id) ? id : -1;
}

}  // namespace

void UserManager::OnAddFavoriteList(const void*, Request& request) {
  const std::string handler = std::string(kClassName) + "OnAddFavoriteList";
  if (refuseUnauthenticated(request, handler)) return;
  answerGuarded(request, handler, Util::HTTP::getXMLResult("addfavoritelist", 0),
                [&](Poco::Net::HTMLForm& form, std::string& answer) {
                  std::string name;
                  Poco::URI::decode(form.get("name"), name);  // a "+" stays a "+"
                  // The type is optional and defaults to empty, the same type the "Default" list
                  // is made with. The name has no default, and Poco's get() throws when such a
                  // field is missing.
                  const std::string type = form.get("type", "");
                  int id = -1;
                  // An existing name is logged and returns early, which leaves the result 0 answer
                  // in place. The existing list is not changed and its id is not reported.
                  if (favoriteRecordManager->doesFavoriteListExist(name, id)) {
                    Poco::Logger::get("UserManager")
                        .error(serviceName + ":" + handler + " FavoriteList already exists ");
                    return;
                  }
                  Poco::Logger::get("UserManager").trace("Adding favourite list " + name);
                  if (favoriteRecordManager->addFavoriteList(name, type, id)) {
                    // A success also carries the new list's id, so the client can address the list
                    // without asking for all of them.
                    answer = Util::HTTP::getXMLResult("addfavoritelist", 1, std::to_string(id));
                  }
                });
}

void UserManager::OnRemoveFavoriteList(const void*, Request& request) {
  const std::string handler = std::string(kClassName) + "OnRemoveFavoriteList";
  if (refuseUnauthenticated(request, handler)) return;
  answerGuarded(request, handler, Util::HTTP::getXMLResult("removefavoritelist", 0),
                [&](Poco::Net::HTMLForm& form, std::string& answer) {
                  const int id = Util::leadingInteger(form.get("id"));
                  // The manager's return value goes straight into the result, so a deletion it
                  // reports as failed shows as a failure in the answer.
                  answer = Util::HTTP::getXMLResult("removefavoritelist",
                                                    favoriteRecordManager->deleteFavoriteList(id));
                });
}

void UserManager::OnUpdateFavoriteList(const void*, Request& request) {
  const std::string handler = std::string(kClassName) + "OnUpdateFavoriteList";
  if (refuseUnauthenticated(request, handler)) return;
  answerGuarded(request, handler, Util::HTTP::getXMLResult("updatefavoritelist", 0),
                [&](Poco::Net::HTMLForm& form, std::string& answer) {
                  const int id = Util::leadingInteger(form.get("id"));
                  const std::string name = form.get("name");
                  answer = Util::HTTP::getXMLResult(
                      "updatefavoritelist", favoriteRecordManager->updateFavoriteList(id, name));
                });
}

void UserManager::OnGetAllFavoriteLists(const void*, Request& request) {
  // This test has to come before refuseUnauthenticated, which could otherwise end the request with
  // a refusal instead of the empty list. The same order is kept in onSetFavorite and
  // onReplaceFavoriteList.
  if (isGuest(request)) {
    sendResponse(request, "<favoritelists></favoritelists>");
    return;
  }
  const std::string handler = std::string(kClassName) + "OnGetAllFavoriteLists";
  if (refuseUnauthenticated(request, handler)) return;
  answerGuarded(request, handler, "", [&](Poco::Net::HTMLForm& form, std::string& answer) {
    // A missing type means "all". "favorites" is turned into the empty type that ordinary lists
    // are stored with, while other values, such as "playlist", are passed on unchanged.
    std::string type = form.get("type", "all");
    if (type == "favorites") type.clear();
    // The two default lists come into being on the first listing; a failure shows in it.
    ensureList(*favoriteRecordManager, "Default", "");
    // The returned ids are not needed here; the calls are made so that both lists exist before the
    // listing is built.
    ensureList(*favoriteRecordManager, "Default Playlist", "playlist");
    answer = favoriteRecordManager->getFavoriteListsXML(type);
  });
}

void UserManager::OnGetFavoritesInList(const void*, Request& request) {
  const std::string handler = std::string(kClassName) + "OnGetFavoritesInList";
  if (refuseUnauthenticated(request, handler)) return;
  answerGuarded(request, handler, kNoEntries, [&](Poco::Net::HTMLForm& form, std::string& answer) {
    const int id = Util::leadingInteger(form.get("id"));
    const std::string filter = form.get("filter", "");
    // Only hx=1 asks for forward slashes; a missing field counts as 0 and leaves them off.
    const bool forwardSlashes = getFormNumber(form, "hx", 0) == 1;
    answer = favoriteRecordManager->getFavoriteRecordsXML(id, filter, forwardSlashes);
  });
}

void UserManager::OnGetFavoritesInNamedList(const void*, Request& request) {
  const std::string handler = std::string(kClassName) + "OnGetFavoritesInNamedList";
  if (refuseUnauthenticated(request, handler)) return;
  answerGuarded(request, handler, kNoEntries, [&](Poco::Net::HTMLForm& form, std::string& answer) {
    const std::string name = form.get("name");
    const std::string filter = form.get("filter", "");
    // Lists are found here by name instead of id, and this overload has no slash option.
    answer = favoriteRecordManager->getFavoriteRecordsXML(name, filter);
  });
}

void UserManager::onClearFavoritesInNamedLists(const void*, Request& request) {
  const std::string handler = std::string(kClassName) + "onClearFavoritesInNamedLists";
  if (refuseUnauthenticated(request, handler)) return;
  answerGuarded(request, handler, Util::HTTP::getXMLResult("clearfavoritesinnamedlist", 0),
                [&](Poco::Net::HTMLForm& form, std::string& answer) {
                  const std::string name = form.get("name");
                  // The answer says "clearfavoritesinnamedlist", in the singular, although the
                  // handler's name is plural. The fallback above uses the same word, and the two
                  // must stay alike for clients that read it.
                  answer = Util::HTTP::getXMLResult("clearfavoritesinnamedlist",
                                                    favoriteRecordManager->clearFavorites(name));
                });
}

void UserManager::onSetFavorite(const void*, Request& request) {
  if (isGuest(request)) {
    sendResponse(request, Util::HTTP::getXMLResult("setfavorite", 0));
    return;
  }
  const std::string handler = std::string(kClassName) + "onSetFavorite";
  if (refuseUnauthenticated(request, handler)) return;
  answerGuarded(request, handler, Util::HTTP::getXMLResult("setfavorite", 0),
                [&](Poco::Net::HTMLForm& form, std::string& answer) {
                  const std::string name = form.get("name");
                  int listId = -1;
                  // A given id is used as it is. Without one the entry goes to the "Default" list,
                  // which is made first if need be, so a favourite can be set before the lists
                  // were ever listed.
                  if (form.has("id")) {
                    listId = Util::leadingInteger(form.get("id"));
                  } else {
                    listId = ensureList(*favoriteRecordManager, "Default", "");
                    // Stops here so that -1 never reaches the calls below as a list id.
                    if (listId == -1) throw "Error, cannot add favorites";
                  }
                  const int order = getFormNumber(form, "order", 0);
                  // An empty name is caught first, without a lookup, and gets the same "duplicate"
                  // answer as a name already in the list. A failed setFavorite, by contrast,
                  // leaves the plain result 0 with no text.
                  if (name.empty() || favoriteRecordManager->doesFavoriteExist(listId, name)) {
                    answer = Util::HTTP::getXMLResult("setfavorite", 0, "duplicate");
                    return;
                  }
                  Poco::Logger::get("UserManager").trace("Adding favourite " + name);
                  if (favoriteRecordManager->setFavorite(listId, name, order)) {
                    answer = Util::HTTP::getXMLResult("setfavorite", 1);
                  }
                });
}

void UserManager::onUnsetFavorite(const void*, Request& request) {
  const std::string handler = std::string(kClassName) + "onUnsetFavorite";
  if (refuseUnauthenticated(request, handler)) return;
  answerGuarded(request, handler, Util::HTTP::getXMLResult("unsetfavorite", 0),
                [&](Poco::Net::HTMLForm& form, std::string& answer) {
                  const std::string name = form.get("name");
                  const int id = Util::leadingInteger(form.get("id"));
                  // An entry is identified by its list's id together with its name, so the same
                  // name in another list is not meant.
                  answer = Util::HTTP::getXMLResult("unsetfavorite",
                                                    favoriteRecordManager->unsetFavorite(id, name));
                });
}

void UserManager::onUpdateFavoriteOrder(const void*, Request& request) {
  const std::string handler = std::string(kClassName) + "onUpdateFavoriteOrder";
  if (refuseUnauthenticated(request, handler)) return;
  answerGuarded(request, handler, Util::HTTP::getXMLResult("updatefavoriteorder", 0),
                [&](Poco::Net::HTMLForm& form, std::string& answer) {
                  const std::string name = form.get("name");
                  const int id = Util::leadingInteger(form.get("id"));
                  // The order is required here, whereas onSetFavorite takes a missing one as 0.
                  const int order = Util::leadingInteger(form.get("order"));
                  answer = Util::HTTP::getXMLResult(
                      "updatefavoriteorder",
                      favoriteRecordManager->updateFavoriteOrder(id, name, order));
                });
}

void UserManager::onReplaceFavoriteList(const void*, Request& request) {
  if (isGuest(request)) {
    sendResponse(request, Util::HTTP::getXMLResult("replacefavoritelist", 0));
    return;
  }
  const std::string handler = std::string(kClassName) + "onReplaceFavoriteList";
  if (refuseUnauthenticated(request, handler)) return;
  answerGuarded(request, handler, Util::HTTP::getXMLResult("replacefavoritelist", 0),
                [&](Poco::Net::HTMLForm& form, std::string& answer) {
                  const int id = Util::leadingInteger(form.get("id"));
                  // The id, the count and "addonly" come from the request's form, but the names
                  // come from the body. A count of zero or less reads no names, so without
                  // "addonly" such a request just empties the list.
                  const int count = Util::leadingInteger(form.get("count"));
                  // has() is asked first because get() would throw on a missing field. Any value
                  // other than exactly "1" means replace.
                  const bool addOnly = form.has("addonly") && form.get("addonly") == "1";
                  auto body = getFileForm(request, FormText::Body);
                  // Every name is read before the list changes: a body that lacks one leaves
                  // the list as it was.
                  std::vector<std::string> paths;
                  // Names are numbered from 1: with count=2 the body must hold "name1" and
                  // "name2", and further names are ignored.
                  for (int i = 1; i <= count; ++i)
                    paths.push_back(body->get("name" + std::to_string(i)));
                  // The old entries must go before the loop below. Its duplicate test looks at the
                  // stored list, so deleting later would skip names that were already there and
                  // then lose them.
                  if (!addOnly) favoriteRecordManager->deleteAllFavoritesInList(id);
                  for (const auto& path : paths) {
                    // Each stored entry is visible to the next test, so a path repeated in the
                    // body is kept once: "/a", "/a" and an empty name with count=3 leave a single
                    // "/a".
                    if (path.empty() || favoriteRecordManager->doesFavoriteExist(id, path))
                      continue;
                    favoriteRecordManager->setFavorite(id, path, 0);
                  }
                  // Skipped names do not count as a failure; the answer is result 1 once the loop
                  // has run.
                  answer = Util::HTTP::getXMLResult("replacefavoritelist", 1);
                });
}

}  // namespace Nelvor::System
