#include "platform/system/request_form.h"

#include <Poco/Net/HTTPRequest.h>

#include <string>

#include "platform/data/variant.h"

namespace Nelvor::System {

std::unique_ptr<Poco::Net::HTMLForm> requestForm(Data::Message& request, bool fromBody) {
  std::string text;
  if (fromBody) {
    if (request.getRawDataLen() > 0) {
      text.assign(reinterpret_cast<const char*>(request.getRawData()), request.getRawDataLen());
    }
  } else {
    Data::VariantRow& section = request["HTTPRequest"];
    if (section.hasField("HTTPRequest")) text = section["HTTPRequest"].getString();
  }
  Poco::Net::HTTPRequest get(Poco::Net::HTTPRequest::HTTP_GET, "/form?" + text);
  return std::make_unique<Poco::Net::HTMLForm>(get);
}

}  // namespace Nelvor::System
