// connector/hx_connector.h: the client of the server's HTTP API.
//
// One connector holds what the API members need between calls: the shared configuration maps
// (configuration map 0: url, profile, password, proxy, remote-client identity), the session
// cookies, the log-in state flags, the last error message, the client name, the upload-progress
// map and the remote-client status. Every member sends one request on the calling thread,
// through one private runner, and reports failure by its boolean result (with the reason in the
// log, the last error message or the member's out-message); no exception of the network, TLS or
// XML library leaves a member, and nothing is retried.
//
// Thread-safety: a connector belongs to one thread at a time; only the upload-progress map is
// guarded (by its own lock) for readers on other threads. Copies share the configuration maps;
// reading them never changes them, so connectors on several threads may read one map at once,
// but writing a shared map while another thread reads it is the caller's to prevent.
#pragma once

#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSession.h>
#include <Poco/Stopwatch.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "connector/connector_config.h"
#include "connector/hx_xml_handler.h"

namespace Harbex {

// The prefix of every member's log name.
inline constexpr char kConnectorLogName[] = "Harbex::HXConnector::";

class HXConnector {
 public:
  explicit HXConnector(ConnectorConfig config);
  HXConnector(const HXConnector& other);
  HXConnector& operator=(const HXConnector& other);
  ~HXConnector();

  // Back to the unconfigured, logged-out state (see the class comment of the fields kept).
  void reset();

  bool isLoggedIn() const { return loggedIn; }
  bool isLoginFailed() const { return loginFailed; }
  bool isTwoFactorRequired() const { return twoFactorRequired; }
  bool isDeviceAuthRequired() const { return deviceAuthRequired; }
  bool isAuthCodeTimedOut() const { return authCodeTimedOut; }
  bool isAuthCodeInvalid() const { return authCodeInvalid; }
  bool isAdminApprovalRequired() const { return adminApprovalRequired; }

  // Returns the message and leaves it empty.
  std::string takeLastErrorMessage();
  void setLastErrorMessage(const std::string& message);
  std::string takeLastExceptionName();

  // The fixed URL when one is set, else key `url` of configuration map 0 (read anew on every
  // call; empty when absent or when there is no map).
  std::string getServerURL() const;
  // Method, User-Agent, Device-Info, URI and the session cookies of a GET or POST request (no
  // Cookie header at all without cookies).
  void prepareGetRequest(Poco::Net::HTTPRequest& request, const std::string& pathAndQuery) const;
  void preparePostRequest(Poco::Net::HTTPRequest& request, const std::string& path) const;
  // User-Agent, Device-Info and cookies; false and nothing set while logged out.
  bool addRequestHeaders(Poco::Net::HTTPRequest& request) const;

  // The server's status records (GET /core/getsystemstatus?nousage=0, tag `status`). With
  // `requireLogin` false the request goes out whatever the log-in state. False on a refused
  // log-in test, a status other than 200 or a caught exception.
  bool getServerStatus(RecordList& records, bool requireLogin);
  // The plug-ins the server can launch (GET /core/getpluginlaunchlist, tag `plugin`).
  bool getInstalledPluginList(RecordList& records);

  // Sign-in (connector/sign_in.cpp). `Authenticate` runs the guest log-in when the connector
  // has configuration; its argument is not read. Each log-in member leaves the state flags as
  // its reply says; no log-in body is ever logged.
  bool Authenticate(const std::string& unused = {});
  bool doGuestLogin();
  // True when the reply held exactly one `info` record; only then sets `profileDiffers`.
  bool getAuthenticationInfo(bool& profileDiffers);
  // Answers the server's secret question; at most kMaxSecretQuestions questions in a row are
  // answered, after which the log-in ends failed.
  bool doRemoteLogin(const std::string& question);
  bool do2FALogin(const std::string& code);
  bool requestDeviceAccess();

  // Remote management (connector/remote_management.cpp).
  bool registerRMCClient();
  bool getRmcCommands(RecordList& commands);
  bool ackRmcCommands(const RecordList& commands);
  bool processRmcCommands(RecordList& commands);

  // --- Files and transfers -----------------------------------------------------------------
  // Trusted inputs: `downloadToFile` sends the caller's request URI unchanged, and the upload
  // members put the application name (and `chunkedUploadFile` its caller-given date) into the
  // query without encoding; callers pass only values of their own making there.
  //
  // A folder's listing (POST /core/getfilelist, tag `entry`), asked for gzip-compressed.
  bool getFileList(const std::string& path, RecordList& records, RecordList& metas,
                   std::string& message, int showHidden, bool hx, bool fileState);
  // The same listing as the reply's XML text, unparsed.
  bool getFileListStr(const std::string& path, std::string& xml, std::string& message,
                      int showHidden, bool hx);
  // The record of one file (tag `entry`) and the lock record of one path (tag `filelockinfo`):
  // true with exactly one record.
  bool getFileInfo(const std::string& path, RecordPtr& record);
  bool getFileLockInfo(const std::string& path, RecordPtr& record);

  // Downloads a file of the user's storage; `firstByte`/`lastByte` (-1: none) ask for a range,
  // and with a first byte only a 206 reply is written, from that offset on. One redirect is
  // followed; the session cookies go with it only to the server's host, never from https to
  // http.
  bool downloadFile(const std::string& folder, const std::string& name,
                    const std::string& localPath, std::string& message,
                    const std::string& appName = "", Poco::Event* cancel = nullptr,
                    std::int64_t firstByte = -1, std::int64_t lastByte = -1);
  bool downloadToFile(const std::string& requestUri, const std::string& localPath,
                      std::string& message);
  bool getCustomImage(const std::string& localPath, std::string& message);

  // One multipart POST to /upload; true when the server answers 200 with "Succeeded" or "OK".
  bool uploadFile(const std::string& folder, const std::string& localPath, std::string& message,
                  const std::string& appName, const std::string& remoteName = "");
  // The file in chunks of `chunkSize` bytes, one POST each, with progress in the upload-progress
  // map, cancel between chunks and the abort when `sourcePath` (not empty) disappears.
  bool chunkedUploadFile(const std::string& folder, const std::string& localPath,
                         std::string& message, Poco::Event& cancel, std::string appName,
                         std::int64_t chunkSize, std::string date, std::string sourcePath);
  // The upload-progress percentage of `key` (remote folder + "/" + file name), -1 when none.
  int uploadProgressOf(const std::string& key) const;

  bool getVersions(const std::string& folder, const std::string& name, RecordList& metas,
                   RecordList& records, std::string& message);
  bool deleteVersion(const std::string& folder, const std::string& name, const std::string& fileId,
                     std::string& message);
  bool makeFileVersionLive(const std::string& folder, const std::string& name,
                           const std::string& fileId, std::string& message);
  bool downloadVersionedFile(const std::string& folder, const std::string& name,
                             const std::string& fileId, const std::string& localPath,
                             std::string& message);

  // --- Explorer (connector/explorer.cpp) ----------------------------------------------------
  // One item of the user's storage each; true when the server's one `command` record says so.
  // A failing record's `message` becomes the last error message (not for renameRemoteFile).
  bool deleteRemoteFile(const std::string& path, const std::string& name);
  bool renameRemoteFile(const std::string& path, const std::string& name,
                        const std::string& newname);
  bool renameOrMoveRemoteFile(const std::string& fromname, const std::string& toname,
                              bool overwrite);
  bool copyRemoteFile(const std::string& path, const std::string& name, const std::string& copyto);
  // Trusted input: `date` is sent as given, unencoded; callers pass only dates of their making.
  bool createRemoteFolder(const std::string& name, const std::string& path, std::string date);
  // Whether the server answers the path exists (the record's `message` is "1").
  bool remoteFileExists(const std::string& file);

  // --- Shares (connector/shares.cpp) --------------------------------------------------------
  // The record-list members hand the reply's records (and where named its `meta` maps) over
  // unread and return true whatever the server answered; false only when logged out or on a
  // caught exception, the caller's lists then unchanged. The three text members hand back the
  // whole reply body, whatever its status.
  bool quickShare(const std::string& shareLocation, RecordList& records, RecordList& metas);
  bool deleteShare(const std::string& shareId, RecordList& records);
  bool getProfileSettings(RecordList& records);
  // True only when the one `emailstatus` record's `status` is "1"; a refusal's `reason` goes to
  // `outMessage`.
  bool sendShareToEmail(std::string from, std::string toemailid, std::string sharename,
                        std::string sharelocation, std::string url, std::string message,
                        std::string publicshare, std::string replyto, std::string userid,
                        std::string& outMessage);
  bool getUserAccessForShare(const std::string& shareId, RecordList& records, RecordList& metas);
  bool getGroupAccessForShare(const std::string& shareId, RecordList& records);
  bool getPrivateURLForEmail(const std::string& shareId, std::string& text);
  bool getShareForId(const std::string& shareId, RecordList& records);
  bool getShareActivityForShare(const std::string& shareId, RecordList& records);
  bool getShareForPath(const std::string& path, RecordList& records);
  // True with the link when the one `command` record's `result` is "1".
  bool getSharedLink(const std::string& shareLocation, std::string& link);
  bool getShares(RecordList& records);
  bool getUploadForm(const std::string& shareId, std::string& text);
  bool getUrlForEmail(const std::string& shareId, const std::string& shareName, std::string& text);
  bool leaveShare(const std::string& path, RecordList& records);
  bool searchGroups(RecordList& records);

  // --- Share access (connector/share_access.cpp) --------------------------------------------
  // As the share members: the records handed over unread, true whatever the server answered.
  bool searchProfile(const std::string& filter, RecordList& records);
  bool setAllowPublicAccess(const std::string& shareId, int allowPublicAccess,
                            int allowPublicUpload, int allowPublicViewOnly,
                            int allowPublicUploadOnly, RecordList& records);
  bool addUserToShare(const std::string& shareId, const std::string& userId, RecordList& records);
  bool addGroupToShare(const std::string& shareId, const std::string& groupId, RecordList& records);
  bool deleteUserFromShare(const std::string& shareId, const std::string& userId,
                           RecordList& records);
  bool deleteGroupFromShare(const std::string& shareId, const std::string& groupId,
                            RecordList& records);
  // The third text is kept for callers but sent in no field.
  bool setUserAccessForShare(const std::string& shareId, const std::string& userId,
                             const std::string& unsent, const std::string& write,
                             const std::string& share, const std::string& sync,
                             const std::string& download, RecordList& records);
  bool setGroupAccessForShare(const std::string& shareId, const std::string& groupId,
                              const std::string& unsent, const std::string& write,
                              const std::string& share, const std::string& sync,
                              const std::string& download, RecordList& records);
  bool removeUserFromShare(const std::string& shareId, const std::string& userId,
                           RecordList& records);
  bool getRandomPassword(RecordList& records);
  // Hands over the reply's `meta` maps. The password goes only with `passwordFlag` and never
  // into the log; the size limit is the leading integer of its text.
  bool updateShare(const std::string& shareId, const std::string& sharePassword,
                   const std::string& shareName, bool passwordFlag, bool notifyFlag,
                   const std::string& shareSizeLimit, const std::string& maxDownloads,
                   const std::string& validityPeriod, RecordList& metas);
  bool requestCustomShareURL(const std::string& shareId, const std::string& oldLink,
                             const std::string& newLink, RecordList& records);
  bool getSharePassword(const std::string& shareId, RecordList& records);
  // No log-in test; true with the whole body on status 200 only.
  bool getServerTs(std::string& timeStamp);
  // Trusted input: `body` is sent verbatim as the request body, unencoded and unchecked; no
  // log-in test. Callers pass only bodies of their own making.
  bool getDrmAccess(const std::string& body, RecordList& records);

  // --- Favourites, access lists, locks, search (connector/favorites_search.cpp) -------------
  // The list reads hand the records over unread; false only when logged out or on a caught
  // exception, the out-lists then unchanged.
  bool getAllFavoriteLists(const std::string& type, RecordList& records);
  bool getFavoritesInList(const std::string& id, RecordList& records);
  bool getACLSForPath(const std::string& path, RecordList& metas, RecordList& records);
  bool getAccessDetailsForPath(const std::string& path, RecordList& records);
  // True when the one `command` record's `result` is "1"; a refusal's message becomes the last
  // error message.
  bool lockFile(const std::string& path, std::int32_t readLock);
  bool unlockFile(const std::string& path);
  // Asks the configured URL for "/": a 302 whose Location holds more than "/ui/core/index.html"
  // and what follows makes that rest the server URL of every later request; anything else
  // leaves the configured URL in use. A rest that would take an https connector off https is
  // not adopted (logged at warning). Callers run no other request of this connector meanwhile.
  void detectLan();
  // Trusted input: `body` is sent verbatim, unencoded and unchecked; callers pass only bodies of
  // their own making.
  bool applyAcl(const std::string& path, const std::string& body);
  // An absent optional text is sent as its default; attributes go in ascending key order, and
  // scope "3" sends an empty search text.
  bool doSearch(const std::string& searchText, const std::string& searchLocation,
                const std::optional<std::string>& minSize,
                const std::optional<std::string>& maxSize,
                const std::optional<std::string>& modifiedFrom,
                const std::optional<std::string>& modifiedTo,
                const std::optional<std::string>& scope, const std::optional<std::string>& start,
                const std::optional<std::string>& resultType,
                std::map<std::string, std::string> attributes, std::int32_t attributeTotal,
                const std::optional<std::string>& pageSize,
                const std::optional<std::string>& maxEntries, bool refresh, RecordList& entries,
                RecordList& metas);
  // A copy of the upload-progress map, taken under its lock.
  void getUploadProgress(std::map<std::string, int>& progress) const;
  // Reported by the next getRmcCommands.
  void setRemoteClientStatus(std::string status, std::string message);
  std::vector<Poco::Net::HTTPCookie> getSessionCookies() const;

  // --- Metadata sets (connector/metadata_sets.cpp) ------------------------------------------
  // False only when logged out or on a caught exception, with the reason in `message`.
  bool getAvailableMetadataSets(const std::string& path, RecordList& metas, RecordList& records,
                                std::string& message);
  bool getAssociatedMetadataSets(const std::string& path, RecordList& metas, RecordList& records,
                                 std::string& message);
  bool getMetadatasetsForSearch(const std::string& path, RecordList& metas, RecordList& records,
                                std::string& message);
  // A refusal returns true with the server's message in `message`; callers read it there.
  bool addMetaDatasetToFileObject(const std::string& path, const std::string& setId,
                                  std::string& message);
  bool removeMetaDatasetFromFileObject(const std::string& path, const std::string& setId,
                                       std::string& message);
  // Each key of `values` is sent as a field of its own, in key order, then the caller's total;
  // a refusal returns false with the server's message.
  bool saveMetaDataAttributeValues(const std::string& path, const std::string& setId,
                                   std::int32_t attributeTotal,
                                   const std::map<std::string, std::string>& values,
                                   std::string& message);

  // --- E-mail (connector/mail.cpp) ----------------------------------------------------------
  // True only when the one `emailstatus` record's `status` is "1"; a refusal's `reason` goes to
  // `outMessage`.
  bool sendEmail(std::string from, std::string toemailid, std::string message, std::string subject,
                 std::string userid, std::string publicshare, std::string replyto,
                 std::string& outMessage);
  // True once any reply has arrived, whatever its status; false when logged out or on a caught
  // exception.
  bool createProfileOnInvite(const std::string& email, std::string& outMessage,
                             const std::string& shareId);

  // Writes a reply body to `path`: a new file (startOffset -1) or from startOffset on, under the
  // download limit while the content length (-1: none) is known, polling `cancel` between
  // limited blocks. False with a "Failed: ..." message when the file cannot be written, a read
  // fails or the body ends before its content length (what arrived stays in the file), and with
  // "Canceled by user" on cancel. A content length below -1 is refused before the file is
  // opened.
  // With `session` (the one whose reply `in` reads) and a content length, an unlimited copy
  // reads the body past the reply stream's 4 KiB buffer, straight from the session's socket.
  bool saveResponseToFile(std::istream& in, const std::string& path, std::int64_t startOffset,
                          std::int64_t contentLength, std::string& message, Poco::Event* cancel,
                          Poco::Net::HTTPSession* session = nullptr);
  // "1 MB/s", "0.75 KB/s", "512 Bytes/s"; `micros` at least 1.
  std::string formatTransferSpeed(std::uint64_t bytes, std::uint64_t micros) const;
  // Positions a file stream at `offset`, in steps below 2 GB; whether it stands there.
  static bool largeFileSeekg(std::ifstream& in, std::int64_t offset);
  static bool largeFileSeekgOut(std::ofstream& out, std::int64_t offset);
  // Copies up to `count` bytes in blocks of 8192, stopping when either stream fails; returns
  // the bytes written.
  static std::uint64_t copyStreamBytes(std::istream& in, std::ostream& out, std::uint64_t count);
  static std::string removeCRLF(const std::string& text);
  // Splits at "/" and "\": the last piece into `last`, every other piece appended to `folder`
  // followed by `separator` (the platform's by default). An empty path changes nothing.
  static void splitPath(const std::string& path, std::string& last, std::string& folder,
                        char separator = kNativeSeparator);
  // A UTC time in 100-ns units since 15 October 1582 as "YYYY-MM-DD HH:MM:SS", URI-encoded.
  static std::string formatUtcTimeForUrl(std::int64_t utcTime);
#ifdef _WIN32
  static constexpr char kNativeSeparator = '\\';
#else
  static constexpr char kNativeSeparator = '/';
#endif

  // Caps every member's time-out at `limit` (a host's or a test's choice; none by default).
  void capTimeouts(std::chrono::milliseconds limit) { timeoutCap = limit; }

 private:
  friend class HXConnectorTestPeer;  // drives the runner in tests

  // One request of a member: what the runner needs to know of it. Every field a member leaves
  // alone keeps the pattern's default.
  struct RequestSpec {
    std::string member;  // the member's name; its log name is kConnectorLogName + member
    std::string method = Poco::Net::HTTPRequest::HTTP_GET;
    std::string path;  // path and query
    std::string version = Poco::Net::HTTPMessage::HTTP_1_1;
    int timeoutSeconds = 60;      // 0: the HTTP client's own (still under the cap)
    bool timed = false;           // stopwatch and elapsed-time line
    bool clearLastError = false;  // drop lastErrorMessage first
    bool requireLogin = true;
    std::string notAuthenticatedLog;  // the error line when logged out
    std::string* outMessage = nullptr;
    std::string notAuthenticatedOut;             // the out-message when logged out
    std::optional<std::string> traceBeforeSend;  // a trace line logged before the request goes
    // POST members: the form, its fields encoded unless `encodeForm` is false. The trace line of
    // the body is `bodyLog` when set (an empty text: no line), else the URL, path, a blank and
    // the body.
    std::vector<std::pair<std::string, std::string>> form;
    bool encodeForm = true;
    std::optional<std::string> bodyLog;
    std::function<void(Poco::Net::HTTPRequest&)> prepare;  // further headers
    bool logStatus = false;  // the status code, a blank and the reason at trace
    // Looks at the reply header; a result ends the member there with it (the session released,
    // no elapsed-time line).
    std::function<std::optional<bool>(const Poco::Net::HTTPResponse&)> onStatus;
    // Reads the body itself instead of the XML parsing.
    std::function<bool(std::istream&, const Poco::Net::HTTPResponse&, Poco::Net::HTTPSession&)>
        readBody;
    std::string recordTag;
    // The result from the parsed reply (default: true, the record-list form).
    std::function<bool(const HXXmlHandler&)> onRecords;
    std::string exceptionSeparator = " : Caught Exception ";
    bool catchAll = false;  // also every other exception ("Failed: Unknown Exception")
    // Replaces the default log line and out-message of a caught exception (the result is false).
    std::function<void(std::exception_ptr)> onException;
    // The session's target instead of the server URL; the cookies go only when `sendCookies`.
    std::optional<std::string> url;
    bool sendCookies = true;
    bool keepAlive = false;
    // Writes the POST body itself (content length and type set by `prepare`) into the request's
    // stream, or past it into the session it belongs to; false ends the member there with false,
    // the session dropped.
    std::function<bool(std::ostream&, Poco::Net::HTTPSession&)> writeBody;
  };

  // The request pattern: session by scheme, proxy, log-in test, request, time-out, body, reply,
  // parsing, result, caught exceptions, elapsed time. A missing configuration map 0 is refused
  // like a missing log-in, before anything is sent.
  bool runRequest(const RequestSpec& spec);
  // A GET answered by exactly one record with `tag`, handed over in `record`.
  bool fileRecordRequest(const char* member, const std::string& path, const char* tag,
                         RecordPtr& record);

  // The value of `key` in configuration map 0, without adding it; empty when absent.
  std::string configValue(const std::string& key) const;
  bool hasConfigKey(const std::string& key) const;
  const ConfigMap* configMap0() const;
  void prepareRequest(Poco::Net::HTTPRequest& request, const std::string& method,
                      const std::string& pathAndQuery, bool lineEndInDeviceInfo) const;

  Poco::Logger& logger() const;

  // A form POST of a log-in member: 20 seconds, no log-in test, no trace line of the body.
  static RequestSpec loginPost(const char* member, const char* path);
  // The seven client identity fields, in order.
  std::vector<std::pair<std::string, std::string>> clientIdentityFields() const;
  // Reads the reply of a log-in request (result "1", "2" the secret question, "3" two-factor,
  // else failed) and returns loggedIn.
  bool parseLoginResponse(std::istream& in, const Poco::Net::HTTPResponse& response);
  // The exception's class name and the last error message, as the log-in members keep them.
  void noteLoginException(const std::string& logLine, const Poco::Exception& e);
  // An exception handler of the runner for library exceptions: their display text alone at
  // error, and, with `keep`, the class name and last error message of the log-in members.
  std::function<void(std::exception_ptr)> loginExceptionHandler(bool keep);

  // The reply of a file request: 401 and statuses other than 200/206 drained and refused with
  // their texts (`member`'s log name, `unauthorizedOut`), else saved as a new file.
  bool saveFileReply(std::istream& in, const Poco::Net::HTTPResponse& response,
                     const std::string& member, const std::string& localPath,
                     const std::string& unauthorizedOut, std::string& message);
  // deleteVersion and makeFileVersionLive: one command record whose result is "1" is success.
  bool versionCommand(const std::string& member, const std::string& path,
                      const std::string& notAuthenticated, const std::string& successWords,
                      const std::string& failureOut, const std::string& folder,
                      const std::string& name, const std::string& fileId, std::string& message);

  // The body of a form: name=value pairs joined by "&", values encoded when `encode`.
  static std::string formBody(const std::vector<std::pair<std::string, std::string>>& form,
                              bool encode);

  // An explorer member's POST: 120 seconds, last error cleared, log-in test, tag `command`.
  RequestSpec explorerPost(const char* member, const char* path,
                           const char* notAuthenticated) const;
  // How an explorer member logs and keeps a failing record: `prefix` + " result=" ... at
  // `priority`; with `codeAtError` only a message starting with the server's code stays at
  // error, others go at information.
  struct ExplorerFailure {
    std::string prefix;
    Poco::Message::Priority priority = Poco::Message::PRIO_ERROR;
    bool storeMessage = true;
    bool codeAtError = false;
  };
  // One `command` record whose `result` (or `message`, with `byMessage`) is "1" is success.
  bool explorerRecord(const HXXmlHandler& handler, bool byMessage, const std::string& successText,
                      const ExplorerFailure& failure, bool dumpOnCount);

  // A share member's POST: 90 seconds, the exception's text right after the log name.
  RequestSpec sharePost(const char* member, const char* path, std::string notAuthenticated) const;
  // Runs `spec` handing the records of `tag` (and the meta maps when `metas`) over unread.
  bool shareRecords(RequestSpec spec, const char* tag, RecordList& records,
                    RecordList* metas = nullptr);
  // A share-access POST answered by `command` records, handed over unread.
  bool shareCommand(const char* member, const char* path,
                    std::vector<std::pair<std::string, std::string>> form, RecordList& records);
  // A GET list read: trace of the target and status, "<count> records received ".
  bool listRead(const char* member, std::string pathAndQuery, const char* notAuthenticated,
                const char* tag, RecordList& records, RecordList* metas = nullptr);
  // lockFile and unlockFile.
  bool lockCommand(const char* member, const char* path,
                   std::vector<std::pair<std::string, std::string>> form,
                   const std::string& successText);
  // A metadata POST of 300 seconds with its texts and its elapsed-time line (not when refused
  // before sending).
  bool metadataRequest(const char* member, const char* path, const std::string& fullPath,
                       std::vector<std::pair<std::string, std::string>> form,
                       const std::string& refused, std::string failurePrefix, std::string& message,
                       std::function<bool(const HXXmlHandler&)> onRecords, const char* tag);
  bool metadataList(const char* member, const char* path, const char* tag,
                    const std::string& fullPath, RecordList& metas, RecordList& records,
                    const std::string& refused, std::string failurePrefix, std::string& message);
  // One `command` record: "1" success; another result puts its message in `message` and, with
  // `refusalFails`, gives false; another count gives true, `message` untouched.
  bool metadataCommand(const char* member, const char* path, const std::string& fullPath,
                       std::vector<std::pair<std::string, std::string>> form,
                       const std::string& refused, std::string failurePrefix,
                       const std::string& successText, bool refusalFails, std::string& message);
  // The reply of a mail request: one `emailstatus` record whose `status` is "1" is success (the
  // trace line); another status puts its `reason` into `outMessage`.
  bool emailStatusResult(const HXXmlHandler& handler, const std::string& toemailid,
                         std::string& outMessage);
  // Runs `spec` handing the whole reply body over.
  bool shareText(RequestSpec spec, std::string& text);

  bool loggedIn = false;
  std::vector<ConfigMapPtr> configMaps;
  std::vector<Poco::Net::HTTPCookie> cookies;
  bool fixedUrlSet = false;
  std::string fixedUrl;
  bool loginFailed = false;
  std::string lastErrorMessage;
  std::string lastExceptionName;
  std::string clientName;
  bool twoFactorRequired = false;
  std::string twoFactorMessage;
  bool deviceAuthRequired = false;
  bool authCodeTimedOut = false;
  bool authCodeInvalid = false;
  bool adminApprovalRequired = false;
  mutable std::mutex uploadProgressMutex;
  std::map<std::string, int> uploadProgress;  // guarded by uploadProgressMutex
  std::string remoteClientStatus;
  std::string remoteClientStatusMessage;
  std::optional<std::chrono::milliseconds> timeoutCap;
  int secretQuestionsAnswered = 0;  // questions answered in the current remote log-in
};

// Secret questions answered in a row before a remote log-in gives up as failed.
inline constexpr int kMaxSecretQuestions = 3;

// The command-record form of a reply (tag `command`): exactly one record whose `result` is "1"
// gives true and logs `successText` at trace (when not empty). Another result logs at error
// `logName` + `failureWords` + " result=" + result + " message: " + message, stores the message
// in `message` and gives false. Another count logs `countPrefix` + "Unexpected XML response.
// More than the expected records received!" at error, dumps the lists and gives false.
bool commandRecordResult(const HXXmlHandler& handler, const std::string& logName,
                         const std::string& failureWords, const std::string& successText,
                         const std::string& countPrefix, std::string& message);

// The value of `name` in a record; empty when absent.
std::string recordField(const Record& record, const char* name);

// The one record of a reply; null after logging `countLine` at error and dumping the lists when
// the reply held another number.
RecordPtr singleRecord(const HXXmlHandler& handler, const std::string& countLine);

// The stopwatch's elapsed time in seconds as the elapsed-time lines print it (0 counts as 1 us).
std::string elapsedSeconds(const Poco::Stopwatch& watch);

}  // namespace Harbex
