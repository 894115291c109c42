// The metadata sets of a file object: list the available, associated and searchable sets,
// attach and remove a set, and save a set's attribute values. Every call that gets past the
// log-in test ends with its elapsed-time line.
#include <Poco/Stopwatch.h>

#include "connector/hx_connector.h"
#include "connector/transfer_common.h"
#include "connector/uri_encoding.h"

namespace Harbex {

// Shared path of all the metadata calls. It fills a RequestSpec, lets runRequest do the log-in
// test, the exchange and the parse, and hands the parsed reply to onRecords, whose answer becomes
// the result. An exception takes the other callback instead: it is logged under the member's name
// and put into message behind failurePrefix. "refused" completes both not-authenticated texts, so
// it must read well after "Cannot" and after "No Authentication to".
bool HXConnector::metadataRequest(const char* member, const char* path, const std::string& fullPath,
                                  std::vector<std::pair<std::string, std::string>> form,
                                  const std::string& refused, std::string failurePrefix,
                                  std::string& message,
                                  std::function<bool(const HXXmlHandler&)> onRecords,
                                  const char* tag) {
  const std::string logName = kConnectorLogName + std::string(member);
  Poco::Stopwatch watch;
  watch.start();
  // Both callbacks set this, so success and failure alike are timed; a call refused for lack of a
  // log-in runs neither and stays untimed.
  bool timed = false;
  RequestSpec spec;
  spec.member = member;
  spec.method = Poco::Net::HTTPRequest::HTTP_POST;
  spec.path = path;
  spec.timeoutSeconds = 300;
  spec.notAuthenticatedLog = "Not authenticated. Cannot " + refused;
  spec.notAuthenticatedOut = "Failed: No Authentication to " + refused;
  spec.outMessage = &message;
  spec.form = std::move(form);
  spec.recordTag = tag;
  // Captures by reference, so these locals must outlive runRequest's use of the callbacks; they
  // are called before it returns.
  spec.onRecords = [&](const HXXmlHandler& handler) {
    timed = true;
    return onRecords(handler);
  };
  spec.onException = [&](std::exception_ptr error) {
    const std::string display = transfer::describe(error).display;
    logger().error(logName + display);
    message = failurePrefix + display;
    timed = true;
  };
  const bool result = runRequest(spec);
  if (timed) {
    logger().information(logName + " : [" + fullPath +
                         "] :  Elapsed time = " + elapsedSeconds(watch) + " secs");
  }
  return result;
}

// A listing succeeds once its reply is parsed, even with no records in it. The callback assigns
// both lists, so earlier contents are replaced, not added to; if the call fails before that, metas
// and records keep what the caller had in them.
bool HXConnector::metadataList(const char* member, const char* path, const char* tag,
                               const std::string& fullPath, RecordList& metas, RecordList& records,
                               const std::string& refused, std::string failurePrefix,
                               std::string& message) {
  return metadataRequest(
      member, path, fullPath, {{"fullpath", fullPath}}, refused, std::move(failurePrefix), message,
      [&](const HXXmlHandler& handler) {
        metas = handler.getMetaList();
        records = handler.getRecordList();
        return true;
      },
      tag);
}

// Interprets a command reply. On success message is not touched, so a caller that tells a refusal
// by message must clear it before the call. With refusalFails false, a reply of result 0 and
// message "refused" returns true with message set to "refused"; with it true, the same reply
// returns false.
bool HXConnector::metadataCommand(const char* member, const char* path, const std::string& fullPath,
                                  std::vector<std::pair<std::string, std::string>> form,
                                  const std::string& refused, std::string failurePrefix,
                                  const std::string& successText, bool refusalFails,
                                  std::string& message) {
  return metadataRequest(
      member, path, fullPath, std::move(form), refused, std::move(failurePrefix), message,
      [&](const HXXmlHandler& handler) {
        // The count is tested before front() is used, which needs a non-empty list. A reply
        // without a command record, such as an empty document, returns true whatever refusalFails
        // says.
        const RecordList records = handler.getRecordList();
        if (records.size() != 1) return true;  // nothing to tell: no refusal either
        if (recordField(*records.front(), "result") == "1") {
          logger().trace(successText);
          return true;
        }
        // A refusal is told by the message, which callers read.
        message = recordField(*records.front(), "message");
        return !refusalFails;
      },
      "command");
}

bool HXConnector::getAvailableMetadataSets(const std::string& path, RecordList& metas,
                                           RecordList& records, std::string& message) {
  return metadataList("getAvailableMetadataSets", "/core/getavailablemetadatasets", "metadataset",
                      path, metas, records, "get metadata sets",
                      "Failed getAvailableMetadataSets for: " + path + " ", message);
}

// The tag differs from the other two listings. It has to match the reply's element name, since
// elements outside a record are ignored and a wrong tag would give an empty list that still counts
// as success.
bool HXConnector::getAssociatedMetadataSets(const std::string& path, RecordList& metas,
                                            RecordList& records, std::string& message) {
  return metadataList("getAssociatedMetadataSets", "/core/getmetadatavalues", "metadatasetvalue",
                      path, metas, records, "get associated metadata sets",
                      "Failed getAssociatedMetadataSets: " + path + " ", message);
}

// Asks for the same record tag as the available sets but from its own path, so the two results
// have the same form.
bool HXConnector::getMetadatasetsForSearch(const std::string& path, RecordList& metas,
                                           RecordList& records, std::string& message) {
  return metadataList("getMetadatasetsForSearch", "/core/getmetadatasetsforsearch", "metadataset",
                      path, metas, records, "get associated metadata sets for search",
                      "Failed getMetadatasetsForSearch for: " + path + " ", message);
}

// Passes false for refusalFails: true means the exchange worked, and message says whether the
// server refused.
bool HXConnector::addMetaDatasetToFileObject(const std::string& path, const std::string& setId,
                                             std::string& message) {
  return metadataCommand("addMetaDatasetToFileObject", "/core/addsettofileobject", path,
                         {{"fullpath", path}, {"setid", setId}}, "add metadata set",
                         "Failed addMetaDatasetToFileObject for: " + path,
                         " : Metadataset added successfully to : " + path, false, message);
}

// Treats a refusal as the add does, so the result alone doesn't show that the set was removed.
bool HXConnector::removeMetaDatasetFromFileObject(const std::string& path, const std::string& setId,
                                                  std::string& message) {
  return metadataCommand("removeMetaDatasetFromFileObject", "/core/removesetfromfileobject", path,
                         {{"fullpath", path}, {"setid", setId}}, "remove metadata set",
                         "Failed removeMetaDatasetFromFileObject for : " + path + " ",
                         " : Metadataset removed successfully from : " + path, false, message);
}

// Unlike add and remove, a refusal returns false here. The keys are encoded in this method because
// the form encoding covers the values only: key "a b" with value "x&y=z" goes out as
// a%20b=x%26y%3Dz.
bool HXConnector::saveMetaDataAttributeValues(const std::string& path, const std::string& setId,
                                              std::int32_t attributeTotal,
                                              const std::map<std::string, std::string>& values,
                                              std::string& message) {
  std::vector<std::pair<std::string, std::string>> form = {{"fullpath", path}, {"setid", setId}};
  // Each key names its own field; std::map iterates the keys in ascending byte order.
  for (const auto& [key, value] : values) form.emplace_back(uriEncode(key), value);
  // Sent as the caller gave it, not counted from values: a total of 5 with two values is sent as
  // 5.
  form.emplace_back("attributes_total", std::to_string(attributeTotal));
  return metadataCommand(
      "saveMetaDataAttributeValues", "/core/saveattributevalues", path, std::move(form),
      "save metadata set", "Failed saveMetaDataAttributeValues: ",
      " : Metadataset attribute values saved successfully for : " + path, true, message);
}

}  // namespace Harbex
