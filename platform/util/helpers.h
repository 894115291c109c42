// util/helpers.h: small stateless helpers of the toolbox used across the library.
#pragma once

#include <Poco/UUID.h>

#include <memory>
#include <string>

#include "platform/util/uuid_text.h"
#include "platform/data/auth_key.h"
#include "platform/data/message.h"

namespace Nelvor::Util {

// True when the message's key has at least the given source, role and location and, for a
// non-empty context, exactly that context. The key's valid flag is not consulted.
bool checkAuthentication(std::shared_ptr<Data::Message>& message, Data::AuthKey::AuthSource source,
                         Data::AuthKey::AuthRole role, Data::AuthKey::AuthLocation location,
                         const std::string& context);


// A time-based UUID that differs from the previous one this function returned.
Poco::UUID generateUUID();

// Compares two four-part version texts: with olderThan false, whether the first is newer; with
// it true, whether the first is older. Equal texts and malformed versions give false.
bool compareVersions(const std::string& first, const std::string& second, bool olderThan);

// Decodes encoded angle brackets, then removes the tags of a fixed list of elements (and with
// `strict` also "<!-" and span tags); the empty text when the expression engine fails.
std::string cleanHTML(const std::string& text, bool strict);

// Sanitises the text (sanitizeString without escaping) but keeps "<br>" line breaks.
std::string allowBROnly(const std::string& text);

}  // namespace Nelvor::Util
