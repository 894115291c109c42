/*
 * Builds a single message, gives it a local owner key before handing it to the dispatcher, and
 * leaves any exception from these calls to the caller.
 */
#include "platform/util/job_complete.h"

#include "platform/data/auth_key.h"
#include "platform/misc/singletons.h"
#include "platform/system/dispatcher.h"
#include "platform/util/message_util.h"

namespace Nelvor::Util {

void postJobComplete() {
  MessageUtil::MessagePtr message = MessageUtil::createNewMessage("UserManager", "JOBCOMPLETE");
  message->setAuthKey(Data::AuthKey(Data::AuthKey::AUTH_SOURCE_UI, Data::AuthKey::AUTH_ROLE_OWNER,
                                    Data::AuthKey::AUTH_LOCATION_LOCAL, ""));
  Nelvor::Dispatcher()->postMessage(message);
}

}  // namespace Nelvor::Util
