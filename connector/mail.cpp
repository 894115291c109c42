// E-mail the server sends for the client, and the profile it creates for an invited address.
#include <Poco/Stopwatch.h>

#include "connector/hx_connector.h"
#include "connector/transfer_common.h"

namespace Harbex {

// Success needs exactly one record whose status is 1. With no record or several, outMessage keeps
// what the caller passed in; with one record of another status it takes the reason, so status 0
// with reason "bad" gives false and "bad".
bool HXConnector::emailStatusResult(const HXXmlHandler& handler, const std::string& toemailid,
                                    std::string& outMessage) {
  const RecordList records = handler.getRecordList();
  if (records.size() != 1) return false;
  if (recordField(*records.front(), "status") == "1") {
    logger().trace("Email sent to new user " + toemailid + " successfully!");
    return true;
  }
  outMessage = recordField(*records.front(), "reason");
  return false;
}

bool HXConnector::sendEmail(std::string from, std::string toemailid, std::string message,
                            std::string subject, std::string userid, std::string publicshare,
                            std::string replyto, std::string& outMessage) {
  Poco::Stopwatch watch;
  watch.start();
  // Set by the callbacks below when the send fails, so an accepted mail writes no elapsed-time
  // line.
  bool timed = false;
  RequestSpec spec;
  spec.member = "sendEmail";
  spec.method = Poco::Net::HTTPRequest::HTTP_POST;
  spec.path = "/core/sendemail";
  spec.timeoutSeconds = 300;
  spec.notAuthenticatedLog = "Not authenticated. Cannot send email";
  spec.notAuthenticatedOut = "Failed: No Authentication to send email";
  spec.outMessage = &outMessage;
  // toemailid is copied while its neighbours are moved, because both callbacks still read it after
  // the form is built.
  spec.form = {{"from", std::move(from)},       {"toemailid", toemailid},
               {"message", std::move(message)}, {"subject", std::move(subject)},
               {"userid", std::move(userid)},   {"publicshare", std::move(publicshare)},
               {"replyto", std::move(replyto)}};
  spec.recordTag = "emailstatus";
  // The callbacks hold references to this call's locals and parameters, which is sound because
  // runRequest calls them before it returns; timed is read straight after.
  spec.onRecords = [&](const HXXmlHandler& handler) {
    timed = !emailStatusResult(handler, toemailid, outMessage);
    return !timed;
  };
  // Replaces whatever outMessage held with the address and the exception's text, so the caller can
  // show it as it is.
  spec.onException = [&](std::exception_ptr error) {
    const std::string display = transfer::describe(error).display;
    logger().error("Harbex::HXConnector::sendEmail" + display);
    outMessage = "Failed to send email to new user : " + toemailid + display;
    timed = true;
  };
  const bool result = runRequest(spec);
  if (timed) {
    logger().information(
        "Harbex::HXConnector::sendEmail :  Elapsed time = " + elapsedSeconds(watch) + " secs");
  }
  return result;
}

// Success means only that the server replied: a status of 500 still returns true and leaves
// outMessage alone. A caller can't conclude from true that the profile exists.
bool HXConnector::createProfileOnInvite(const std::string& email, std::string& outMessage,
                                        const std::string& shareId) {
  Poco::Stopwatch watch;
  watch.start();
  bool timed = false;
  RequestSpec spec;
  spec.member = "createProfileOnInvite";
  spec.method = Poco::Net::HTTPRequest::HTTP_POST;
  spec.path = "/core/createprofileoninvite";
  spec.timeoutSeconds = 300;
  spec.notAuthenticatedLog = "Not authenticated. Cannot send request for creating user profile";
  spec.notAuthenticatedOut = "Failed: No Authentication to send request for creating user profile";
  spec.outMessage = &outMessage;
  spec.form = {{"email", email}, {"shareid", shareId}};
  // Any reply counts: the server's answer is not read.
  spec.onStatus = [](const Poco::Net::HTTPResponse&) -> std::optional<bool> { return true; };
  // The one place that sets timed, so the elapsed-time line appears only after an exception.
  spec.onException = [&](std::exception_ptr error) {
    const std::string display = transfer::describe(error).display;
    logger().error("Harbex::HXConnector::createProfileOnInvite" + display);
    outMessage = "Failed to create profile on invite : " + email + display;
    timed = true;
  };
  const bool result = runRequest(spec);
  if (timed) {
    logger().information("Harbex::HXConnector::createProfileOnInvite :  Elapsed time = " +
                         elapsedSeconds(watch) + " secs");
  }
  return result;
}

}  // namespace Harbex
