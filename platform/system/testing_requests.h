// system/testing_requests.h: requests to the user manager as the front end posts them, and the
// parts of its answers that tests look at.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/data/auth_key.h"
#include "platform/data/message.h"
#include "platform/misc/singletons.h"
#include "platform/system/testing_service.h"
#include "platform/util/message_util.h"

namespace Nelvor::System::testing {

// A request for `operation` with that source and role (location local), waited on by `token`.
inline std::shared_ptr<Data::Message> makeRequest(const std::string& operation, int source,
                                                  int role, const std::string& token) {
  auto request = Util::MessageUtil::createNewMessage("UserManager", operation);
  request->setAuthKey(Data::AuthKey(static_cast<Data::AuthKey::AuthSource>(source),
                                    static_cast<Data::AuthKey::AuthRole>(role),
                                    Data::AuthKey::AUTH_LOCATION_LOCAL, "visitor"));
  Util::MessageUtil::addSyncProxy(request, token);
  return request;
}

// The query text of a request, as the front end puts it.
inline void setQuery(std::shared_ptr<Data::Message>& request, const std::string& query) {
  (*request)["HTTPRequest"]["HTTPRequest"] = Data::VariantField(query);
}

inline std::string tokenOf(const std::shared_ptr<Data::Message>& answer) {
  return (*answer)["SyncProxyService"]["Token"].getString();
}

inline std::string bodyOf(const std::shared_ptr<Data::Message>& answer) {
  return std::string(reinterpret_cast<const char*>(answer->getRawData()), answer->getRawDataLen());
}

// Posts the requests through the dispatcher, then one sentinel that is always answered and not
// urgent; once its answer is in at `sync` (the recording "SyncProxyService"), every earlier
// request has been handled. Returns the answers before it by token.
inline std::map<std::string, std::string> exchange(
    RecordingService& sync, const std::vector<std::shared_ptr<Data::Message>>& requests,
    std::size_t expectedAnswers) {
  std::size_t before = sync.received().size();
  for (std::shared_ptr<Data::Message> request : requests)
    Nelvor::Dispatcher()->postMessage(request);
  auto sentinel = makeRequest("sentinel", 0, 0, "sentinel");
  Nelvor::Dispatcher()->postMessage(sentinel);
  auto all = sync.waitFor(before + expectedAnswers + 1);
  std::map<std::string, std::string> answers;
  for (std::size_t i = before; i < all.size(); ++i) {
    if (tokenOf(all[i]) == "sentinel") break;
    answers.emplace(tokenOf(all[i]), bodyOf(all[i]));
  }
  return answers;
}

}  // namespace Nelvor::System::testing
