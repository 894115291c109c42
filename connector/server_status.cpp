// The server's status records and its plug-in list.
#include <Poco/Net/HTTPResponse.h>

#include "connector/hx_connector.h"

namespace Harbex {

bool HXConnector::getServerStatus(RecordList& records, bool requireLogin) {
  RequestSpec spec;
  spec.member = "getServerStatus";
  spec.path = "/core/getsystemstatus?nousage=0";
  spec.timeoutSeconds = 90;
  spec.timed = true;
  spec.requireLogin = requireLogin;
  spec.notAuthenticatedLog = std::string(kConnectorLogName) +
                             "getServerStatus : Not authenticated. Cannot get server status";
  spec.onStatus = [](const Poco::Net::HTTPResponse& response) -> std::optional<bool> {
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) return false;
    return std::nullopt;
  };
  spec.recordTag = "status";
  spec.onRecords = [&records](const HXXmlHandler& handler) {
    records = handler.getRecordList();
    return true;
  };
  return runRequest(spec);
}

bool HXConnector::getInstalledPluginList(RecordList& records) {
  RequestSpec spec;
  spec.member = "getInstalledPluginList";
  spec.path = "/core/getpluginlaunchlist";
  spec.timeoutSeconds = 120;
  spec.notAuthenticatedLog = "Not authenticated. Cannot get plugin list";
  spec.traceBeforeSend = getServerURL() + spec.path;
  spec.logStatus = true;
  spec.recordTag = "plugin";
  spec.onRecords = [this, &records](const HXXmlHandler& handler) {
    records = handler.getRecordList();
    logger().trace(std::to_string(records.size()) + " records received ");
    return true;
  };
  return runRequest(spec);
}

}  // namespace Harbex
