#include "platform/util/media_info.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/String.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

#include "os/windows_command_line.h"
#include "platform/data/exif_info.h"
#include "platform/data/raw_data.h"
#include "platform/util/clock.h"
#include "platform/util/disk_entry.h"
#include "platform/util/path.h"
#include "platform/util/readable_text.h"
#include "platform/util/system_folders.h"

namespace Nelvor::Util {

namespace {

// Splits at every colon, empty pieces kept.
std::vector<std::string> colonPieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  for (;;) {
    const auto colon = text.find(':', start);
    pieces.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) return pieces;
    start = colon + 1;
  }
}

// A number's text in its default form (six significant digits), kept only when it is a finite
// value written with letters, digits and blanks, or as digits with one decimal point.
std::string numberText(double value) {
  if (!std::isfinite(value)) return "";
  std::ostringstream out;
  out << value;
  const std::string text = out.str();
  if (isAlphaNumericSpace(text)) return text;
  const auto dot = text.find('.');
  const bool decimal = dot != std::string::npos && dot > 0 && dot + 1 < text.size() &&
                       isNumeric(text.substr(0, dot)) && isNumeric(text.substr(dot + 1));
  return decimal ? text : "";
}

// "DATETAKEN": the earliest of the three date-times (one that cannot be read standing for now),
// when at least one that can be read lies less than about twenty years back.
std::string dateTaken(const Data::EXIFInfo& exif) {
  const Poco::DateTime now(defaultClock()->now());
  constexpr int kPlausibleHours = 175300;
  Poco::DateTime earliest = now;
  bool plausible = false;
  for (const std::string* text :
       {&exif.dateTimeOriginal, &exif.dateTimeDigitized, &exif.dateTime}) {
    const std::string trimmed = trim(*text);
    if (trimmed.empty()) continue;
    Poco::DateTime parsed;
    int zone = 0;
    if (!Poco::DateTimeParser::tryParse(Poco::DateTimeFormat::SORTABLE_FORMAT, trimmed, parsed,
                                        zone)) {
      continue;
    }
    if ((now - parsed).totalHours() < kPlausibleHours) plausible = true;
    if (parsed < earliest) earliest = parsed;
  }
  return plausible
             ? Poco::DateTimeFormatter::format(earliest, Poco::DateTimeFormat::SORTABLE_FORMAT)
             : "";
}

// A camera text: EXIF texts end in a zero byte, which is no part of the text.
std::string cameraText(const std::string& text) { return trim(text.substr(0, text.find('\0'))); }

bool isCoverExtension(const std::string& extension) {
  return extension == "jpg" || extension == "jpeg" || extension == "png" || extension == "gif";
}

}  // namespace

std::string getMediaInformation(const std::string& path) {
  // The path is one quoted argument: a name holding quotes, blanks or a leading dash reaches the
  // prober as that name, never as options of its own.
  Poco::Pipe errors;
  LaunchedProcess prober = launchImpl(
      "ffmpeg.exe", {"-i", hx::os::QuoteWindowsArg(nativePath(path))}, nullptr, nullptr, &errors);
  Poco::PipeInputStream in(errors);
  std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  (void)prober.wait();
  return report;
}

std::string getDuration(const std::string& report) {
  static const std::string kLabel = "Duration:";
  const auto label = report.find(kLabel);
  if (label == std::string::npos) return "";
  const std::string after = report.substr(label + kLabel.size());
  const auto comma = after.find(',');
  if (comma == std::string::npos) return "";
  const std::string duration = after.substr(0, comma);
  return duration.substr(0, duration.find('.'));
}

std::string getDRM(const std::string& report) {
  return report.find("0x696D7264") != std::string::npos ? "itunes" : "";
}

std::string getFLACMetaData(const std::string& report, const std::string& key) {
  const std::string wanted = " " + Poco::toLower(key);
  std::istringstream in(report);
  std::string line;
  // A line counts only once its line feed is read: a last line without one is never looked at.
  while (std::getline(in, line) && !in.eof()) {
    if (Poco::toLower(line).find(wanted) == std::string::npos) continue;
    const std::vector<std::string> pieces = colonPieces(line);
    if (pieces.size() >= 2) return trim(removeInvalidXMLChars(pieces[1]));
  }
  return "";
}

std::string readableVideoDuration(const std::string& duration) {
  std::vector<std::string> pieces = colonPieces(duration);
  for (auto& piece : pieces) piece = trim(piece);
  std::string hours;
  std::string minutes;
  std::string seconds = duration;
  if (pieces.size() == 1) {
    seconds = pieces[0];
  } else if (pieces.size() == 2) {
    minutes = pieces[0];
    seconds = pieces[1];
  } else if (pieces.size() == 3) {
    hours = pieces[0];
    minutes = pieces[1];
    seconds = pieces[2];
  }
  const auto number = [](const std::string& text) {
    return std::to_string(std::atoi(text.c_str()));
  };
  if (!hours.empty()) return number(hours) + "h " + number(minutes) + "m";
  if (!minutes.empty()) return number(minutes) + "m " + number(seconds) + "s";
  return number(seconds) + "s";
}

void getImageExifInfo(const std::string& path, Data::VariantRow& row) {
  const Data::RawData photo(path);
  if (photo.getTotalBytes() == 0) return;
  Data::EXIFInfo exif;
  (void)exif.parseFrom(photo.getRawData(), static_cast<std::uint32_t>(photo.getTotalBytes()));

  row["MODEL"] = Data::VariantField(cameraText(exif.model));
  row["MAKE"] = Data::VariantField(cameraText(exif.make));
  // NaN compares unequal to 0 and so qualifies; its text is refused like an infinite one.
  row["FOCALLENGTH"] =
      Data::VariantField(exif.focalLength > 0 ? numberText(exif.focalLength) : std::string());
  row["FSTOP"] = Data::VariantField(exif.fNumber != 0 ? numberText(exif.fNumber) : std::string());
  row["EXPOSURE"] =
      Data::VariantField(exif.exposureTime != 0 ? numberText(exif.exposureTime) : std::string());
  row["DATETAKEN"] = Data::VariantField(dateTaken(exif));
}

std::string getFolderImage(const std::string& folder) {
  static const char* const kFunction = "Nelvor::Util::getFolderImage";
  std::string found;
  try {
    if (!Poco::File(nativePath(folder)).exists()) return "";
    std::string folderPath;
    addEndingSeparator(folder, folderPath);
    const std::string nativeFolder = nativePath(folderPath);
    forEachDiskEntry(nativeFolder, kFunction, "Exception ignored", [&](const std::string& entry) {
      DiskEntry disk;
      if (!examineDiskEntry(nativeFolder + "/" + entry, disk) || !disk.isRegularFile) return true;
      std::string name;
      std::string parent;
      splitFolder(folderPath + entry, name, parent);
      if (!isCoverExtension(Poco::toLower(getExtension(name)))) return true;
      found = name;
      return false;
    });
  } catch (const Poco::Exception& e) {
    logIgnoredError(kFunction, "Exception ignored ", e.displayText());
    return "";
  } catch (const std::exception& e) {
    logIgnoredError(kFunction, "Exception ignored ", e.what());
    return "";
  }
  return found;
}

void getAudioTagInfo(const std::string& /*path*/, Data::VariantRow& /*row*/) {}

}  // namespace Nelvor::Util
