// The client's side of remote management: registration, fetching the queued commands with the
// client's status, and their acknowledgement.
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Stopwatch.h>

#include "connector/hx_connector.h"
#include "connector/rmc_constants.h"

namespace Harbex {

// Needs no earlier login. The result comes from the one command record in the reply, and a
// refusal's message goes to lastErrorMessage.
bool HXConnector::registerRMCClient() {
  Poco::Logger& log = logger();
  Poco::Stopwatch watch;
  watch.start();
  RequestSpec spec = loginPost("registerRMCClient", "/core/registerclientforrmc");
  spec.bodyLog.reset();  // no secret in this body: the pattern's trace line
  spec.form = {{"userid", configValue("profile")}};
  for (auto& field : clientIdentityFields()) spec.form.push_back(std::move(field));
  // Clears the four login flags, so that their values afterwards belong to this attempt and not to
  // an earlier one.
  spec.prepare = [this](Poco::Net::HTTPRequest&) {
    twoFactorRequired = deviceAuthRequired = authCodeTimedOut = authCodeInvalid = false;
  };
  spec.onException = loginExceptionHandler(true);
  spec.recordTag = "command";
  // The callback refers to locals of this method, so it may run only while runRequest is active.
  // It is not reached when the reply cannot be parsed, and then no elapsed time is logged.
  spec.onRecords = [&](const HXXmlHandler& handler) {
    watch.stop();
    log.debug("Harbex::HXConnector::registerRMCClient : Elapsed time = " + elapsedSeconds(watch) +
              " secs");
    if (!singleRecord(handler,
                      "Unexpected XML response for registerrmcclient. More than the expected "
                      "records received!")) {
      return false;
    }
    return commandRecordResult(handler, "", "Command failed. ", "", "", lastErrorMessage);
  };
  return runRequest(spec);
}

bool HXConnector::getRmcCommands(RecordList& commands) {
  RequestSpec spec;
  spec.member = "getRmcCommands";
  spec.method = Poco::Net::HTTPRequest::HTTP_POST;
  spec.path = "/core/getrmccommands";
  spec.timeoutSeconds = 120;
  spec.notAuthenticatedLog =
      std::string(kConnectorLogName) + "getRmcCommands : Not authenticated. Cannot get rmc status";
  // The default replaces status and message together and stays in the members for later calls.
  // Without a login they are left alone.
  if (loggedIn && remoteClientStatus.empty()) {
    remoteClientStatus = kRmcDefaultStatus;
    remoteClientStatusMessage = kRmcDefaultStatusMessage;
  }
  spec.form = {{"remote_client_id", configValue("RMC_CLIENT_ID")},
               {"remote_client_status", remoteClientStatus},
               {"remote_client_status_message", remoteClientStatusMessage}};
  spec.recordTag = "rmc_command";
  spec.onRecords = [&commands](const HXXmlHandler& handler) {
    // The caller's list is replaced only once a reply has been parsed; after a failed fetch it
    // keeps its old content.
    commands = handler.getRecordList();
    return true;
  };
  return runRequest(spec);
}

bool HXConnector::ackRmcCommands(const RecordList& commands) {
  RequestSpec spec;
  spec.member = "ackRmcCommands";
  spec.method = Poco::Net::HTTPRequest::HTTP_POST;
  spec.path = "/core/ackrmccommands";
  spec.timeoutSeconds = 120;
  spec.notAuthenticatedLog =
      std::string(kConnectorLogName) + "ackRmcCommands : Not authenticated. Cannot get rmc status";
  std::string rids;
  // Ids 5, 9 and 12 become "5#9#12". A record without an id still gets its separator, so the
  // pieces keep the order and number of the records. Entries must not be null.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) rids += "#";
    auto it = commands[i]->find(kRmcRecordId);
    if (it != commands[i]->end()) rids += it->second;
  }
  spec.form = {{"command_rids", rids}, {"remote_client_id", configValue("RMC_CLIENT_ID")}};
  spec.recordTag = "command";
  spec.onRecords = [this](const HXXmlHandler& handler) {
    return commandRecordResult(handler, "Harbex::HXConnector::ackRmcCommands",
                               ": Rmc Command ack failed. ", "", "", lastErrorMessage);
  };
  return runRequest(spec);
}

// Nothing is acknowledged unless the fetch succeeded, but an empty list is still acknowledged,
// with empty ids. On false, commands is unchanged if the fetch failed and holds the fetched
// records if the acknowledgement did.
bool HXConnector::processRmcCommands(RecordList& commands) {
  if (!getRmcCommands(commands)) return false;
  return ackRmcCommands(commands);
}

}  // namespace Harbex
