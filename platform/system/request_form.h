// system/request_form.h: the form of a request to a local service, read from its URL's query or
// from its body.
#pragma once

#include <Poco/Net/HTMLForm.h>

#include <memory>

#include "platform/data/message.h"

namespace Nelvor::System {

// The fields of the request's query (fromBody false) or of its body read as a query (true);
// an empty form when the request carries neither. Throws POCO's exceptions for a text that is no
// form (too many fields, a field too long).
std::unique_ptr<Poco::Net::HTMLForm> requestForm(Data::Message& request, bool fromBody);

}  // namespace Nelvor::System
