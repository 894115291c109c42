// util/media_info.h: what a media file or folder holds: the media prober's report and the facts
// read out of it, a short readable duration, a photo's camera facts and a folder's cover picture.
//
// Stateless free functions; safe on any thread.
#pragma once

#include <string>

#include "platform/data/variant.h"

namespace Nelvor::Util {

// The whole text that the prober "ffmpeg.exe" writes on its standard error for "-i" and the file
// (a bare program name: looked for in the host program's folder first). The path reaches the
// prober as one argument whatever it holds; the prober's exit code is not looked at. Raises
// Poco::SystemException "Cannot launch process" when the prober cannot start.
std::string getMediaInformation(const std::string& path);

// The text between the report's first "Duration:" and the next comma, cut before its first dot
// (" 00:03:25" for "Duration: 00:03:25.43,"); empty without "Duration:" or without the comma.
std::string getDuration(const std::string& report);

// "itunes" when the report holds the protected-video codec tag "0x696D7264", else empty.
std::string getDRM(const std::string& report);

// The value of the first complete line (ended by a line feed) that holds a blank followed by the
// key, in any case, and a colon: the text between its first and second colon, without control
// bytes and trimmed. Empty when no line matches.
std::string getFLACMetaData(const std::string& report, const std::string& key);

// "1h 30m" for "01:30:00", "1m 5s" for "1:05", "42s" for "42".
std::string readableVideoDuration(const std::string& duration);

// Writes "MODEL", "MAKE", "FOCALLENGTH", "FSTOP", "EXPOSURE" and "DATETAKEN" (texts, empty when
// the photo's EXIF block lacks them) into `row`. A file of zero bytes leaves `row` unchanged; a
// missing or unreadable file raises "Cannot load RawData from file".
void getImageExifInfo(const std::string& path, Data::VariantRow& row);

// The name of the first jpg, jpeg, png or gif file that the folder lists; empty when there is
// none, when the folder does not exist or cannot be read. Never raises.
std::string getFolderImage(const std::string& folder);

// Audio tags are not read on this platform: leaves `row` unchanged.
void getAudioTagInfo(const std::string& path, Data::VariantRow& row);

}  // namespace Nelvor::Util
