// util/http.h: the reply envelope, the content-type table and file responses carried by a Message.
// Stateless; every function may run on any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/data/message.h"
#include "platform/data/raw_data.h"

namespace Nelvor::Util {

class HTTP {
 public:
  static std::string getHTTPContentType(const std::string& path);
  // "<commands><command><type>T</type><result>N</result><message>M</message></command></commands>"
  static std::string getXMLResult(const std::string& type, int result,
                                  const std::string& message = "");
  static std::string getXMLResult(const std::string& type, bool result,
                                  const std::string& message = "");
  static bool parseXMLResult(const std::string& text, std::string& type, bool& result,
                             std::string& message);
  // The file's bytes as the body with "HTTPResponse" Status 200 and its content type; a missing
  // file gives the body "Error: Cannot find file..." as "text/html".
  static void loadFile(std::shared_ptr<Data::Message>& message, const std::string& path);
  static void loadRawData(std::shared_ptr<Data::Message>& message,
                          const std::shared_ptr<Data::RawData>& raw, const std::string& contentType);
  // The archive member's bytes as the body, typed by the member's name; a missing archive or
  // member gives the body "Error: Cannot find file..." as "text/html", an empty member leaves the
  // body as it was. A private VirtualFS per call.
  static void loadVfsFile(std::shared_ptr<Data::Message>& message, const std::string& archive,
                          const std::string& member);
  // The member's bytes as a new RawData in `raw`; `raw` is left as it was when the archive or the
  // member is missing or the member is empty.
  static void loadVfsFile(std::shared_ptr<Data::RawData>& raw, const std::string& archive,
                          const std::string& member);
  // The envelope's escaping of one text: Misc::encodeXml.
  static std::string escape(const std::string& text);
};

}  // namespace Nelvor::Util
