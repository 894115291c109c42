// ntfshelper/request_handlers.h: the helper's HTTP front: the handler factory with its routing
// table and the handlers of /check, /checkmulti, /status, /setowner, /locked, /filelock and the
// 404 reply.
//
// Every routed reply is status 200, "text/xml", one line without declaration, sent with
// "Connection: Close" and no length; failures are told inside the document. /filelock, /locked
// and /setowner need the `key` parameter to equal settings.helperkey; an empty configured key
// refuses them all.
//
// Thread-safety: the factory and the handlers hold no state of their own; they share the
// HelperContext, whose parts lock themselves. Each handler counts as a request in flight in the
// context from its creation to its destruction.
#pragma once

#include <cstddef>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include <string>

#include "ntfshelper/helper_context.h"

// The version of the protocol the web application speaks with the helper.
inline constexpr char kHelperProtocolVersion[] = "19.1";
// The most body /checkmulti reads (a list of paths); a longer one is answered 413 unread.
inline constexpr std::size_t kMaxCheckMultiBody = 1 << 20;

// Whether the library's URI parser takes the request target (the routing sends a target it
// refuses to the 404 handler), found without parsing where the outcome is certain.
bool parsesAsUri(const std::string& target);

class RequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  // `context` must outlive the factory and every handler it makes.
  explicit RequestHandlerFactory(HelperContext& context);
  ~RequestHandlerFactory() override = default;
  Poco::Net::HTTPRequestHandler* createRequestHandler(
      const Poco::Net::HTTPServerRequest& request) override;

 private:
  HelperContext& context_;
};

// The base of the handlers: keeps the request counted in the context.
class HelperRequestHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit HelperRequestHandler(HelperContext& context) : context_(context), inFlight_(context) {}

 protected:
  HelperContext& context_;

 private:
  HelperContext::Request inFlight_;
};

#define HX_NTFS_HANDLER(Name)                                             \
  class Name : public HelperRequestHandler {                              \
   public:                                                                \
    using HelperRequestHandler::HelperRequestHandler;                     \
    void handleRequest(Poco::Net::HTTPServerRequest& request,             \
                       Poco::Net::HTTPServerResponse& response) override; \
  };

HX_NTFS_HANDLER(CoreCheckMultiRequestHandler)
HX_NTFS_HANDLER(CoreCheckRequestHandler)
HX_NTFS_HANDLER(CoreStatusRequestHandler)
HX_NTFS_HANDLER(CoreSetOwnerRequestHandler)
HX_NTFS_HANDLER(CoreIsLockedRequestHandler)
HX_NTFS_HANDLER(CoreFileLockRequestHandler)
HX_NTFS_HANDLER(Core404RequestHandler)

#undef HX_NTFS_HANDLER

// The rights text of `user` on `path` through the rights cache, logged with `logPrefix`
// ("" for /check, "multicheck: " for /checkmulti); `mapped` receives the mapped path.
std::string rightsOfPath(HelperContext& context, const std::string& path, const std::string& user,
                         const std::string& logPrefix, std::string& mapped);
