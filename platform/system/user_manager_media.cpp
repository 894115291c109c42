// The user manager's media questions: what it can offer for a video (a transcoded copy, a
// finished live-stream playlist, both looked for in ".ttranscoded" beside the file) and a file's
// media details. Neither starts any work.
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/StreamCopier.h>

#include <exception>
#include <string>

#include "platform/misc/xml_text.h"
#include "platform/system/media_details.h"
#include "platform/system/user_manager.h"
#include "platform/util/allowed_paths.h"
#include "platform/util/path.h"

namespace Nelvor::System {

namespace {

// Answers two read-only questions about a file named in the request's query. A handler first lets
// refuseOrPassGuest() deal with callers that may not ask, then starts from a fixed empty answer
// and replaces it when the path is allowed and the examination succeeds. A bad query, a refused
// path and an exception therefore all end in a well-formed default answer.
constexpr const char* kNoVideoCaps =
    "<videocaps><caps><xcoded>0</xcoded><canxcode>0</canxcode><httplivestream>0</httplivestream>"
    "<canhttplivestream>0</canhttplivestream></caps></videocaps>";
constexpr const char* kNoDetails = "<data><metadata></metadata></data>";

// True when the playlist can be read and holds the end-of-list tag.
bool isFinishedPlaylist(const std::string& path) {
  const std::string native = Util::nativePath(path);
  // Asked first because opening a missing file would throw, and the exception would cost the
  // caller the whole answer, including the part about the transcoded copy.
  if (!Poco::File(native).exists()) return false;
  Poco::FileInputStream in(native);
  std::string text;
  Poco::StreamCopier::copyToString(in, text);
  return text.find("#EXT-X-ENDLIST") != std::string::npos;
}

std::string videoCaps(const std::string& path) {
  std::string name;
  std::string folder;
  Util::splitFolder(path, name, folder);
  // Cuts at the last dot: "Trip.avi" gives "Trip" and "a.b.avi" gives "a.b". A name without a dot
  // is kept whole, since rfind() then returns npos.
  const std::string base = name.substr(0, name.rfind('.'));
  const std::string copy = folder + ".ttranscoded\\" + base + ".mp4";
  const std::string playlist = folder + ".ttranscoded\\" + base + "\\stream.m3u8";
  std::string out = "<videocaps><caps><canxcode>1</canxcode>";
  if (Poco::File(Util::nativePath(copy)).exists()) {
    out += "<xcoded>1</xcoded><xcodedpath>" + Misc::encodeXml(copy) + "</xcodedpath>";
  } else {
    out += "<xcoded>0</xcoded>";
  }
  out += "<canhttplivestream>1</canhttplivestream>";
  out += isFinishedPlaylist(playlist) ? "<httplivestream>1</httplivestream>"
                                      : "<httplivestream>0</httplivestream>";
  return out + "</caps></videocaps>";
}

}  // namespace

void UserManager::onGetVideoCaps(const void*, Request& request) {
  // True means that the request has been dealt with already, so nothing more may be sent for it.
  if (refuseOrPassGuest(request, "Nelvor::System::UserManager::onGetVideoCaps")) return;
  std::string answer = kNoVideoCaps;
  try {
    // A query without "name" makes get() throw, which leads to the default answer below.
    const std::string path = getFileForm(request, FormText::Query)->get("name");
    if (Util::isAllowedPath(path, false, true)) answer = videoCaps(path);
  } catch (...) {
    answer = kNoVideoCaps;
  }
  sendResponse(request, answer);
}

void UserManager::onGetMetaDataInfo(const void*, Request& request) {
  if (refuseOrPassGuest(request, "Nelvor::System::UserManager::onGetMetaDataInfo")) return;
  std::string answer = kNoDetails;
  try {
    const std::string path = getFileForm(request, FormText::Query)->get("name");
    if (Util::isAllowedPath(path, false, true)) {
      answer = "<data><metadata>" + mediaDetailsXML(path) + "</metadata></data>";
    }
  } catch (...) {
    answer = kNoDetails;
  }
  sendResponse(request, answer);
}

}  // namespace Nelvor::System
