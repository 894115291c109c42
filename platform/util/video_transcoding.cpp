#include "platform/util/video_transcoding.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/String.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "os/windows_command_line.h"
#include "pkg/compat/compat.h"
#include "platform/util/path.h"

namespace Nelvor::Util {

namespace {

const char* const kXcode = "Nelvor::Util::MediaJobActivity::xcodeVideo";
const size_t kMaxTemplateLine = 999;

Poco::Logger& jobLogger() { return Poco::Logger::get("JobActivity"); }

std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return pieces;
    start = at + 1;
  }
}

// The path for the command line: one argument on its own, or, between the template's own
// quotes, the inside of a quoted argument.
std::string quotedPath(const std::string& path, bool insideQuotes) {
  if (!insideQuotes) return hx::os::QuoteWindowsArg(path);
  const std::string enclosed = hx::os::EncloseWindowsArg(path);
  return enclosed.substr(1, enclosed.size() - 2);
}

// One template line with its placeholders replaced in a single pass over the template's own
// text, so that a value is never searched again.
std::string replacePlaceholders(const std::string& line, const std::vector<TemplateValue>& values) {
  std::string out;
  bool inQuotes = false;
  size_t backslashes = 0;
  for (size_t i = 0; i < line.size();) {
    const TemplateValue* found = nullptr;
    for (const auto& value : values) {
      if (!value.placeholder.empty() &&
          line.compare(i, value.placeholder.size(), value.placeholder) == 0) {
        found = &value;
        break;
      }
    }
    if (found != nullptr) {
      out += found->isPath ? quotedPath(found->value, inQuotes) : found->value;
      i += found->placeholder.size();
      backslashes = 0;
      continue;
    }
    const char c = line[i++];
    if (c == '"' && backslashes % 2 == 0) inQuotes = !inQuotes;
    backslashes = c == '\\' ? backslashes + 1 : 0;
    out += c;
  }
  return out;
}

std::string baseName(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

int parseLeadingNumber(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) throw std::invalid_argument("Not a valid number");
  try {
    return std::stoi(text.substr(0, digits));
  } catch (const std::out_of_range&) {
    throw std::invalid_argument("Not a valid number");
  }
}

std::string probeVideo(const std::string& path) {
  std::string report;
  try {
    Poco::Pipe errors;
    LaunchedProcess prober =
        launchImpl("ffmpegv.exe", {"-i", hx::os::QuoteWindowsArg(nativePath(path))}, nullptr,
                   nullptr, &errors);
    Poco::PipeInputStream in(errors);
    report.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    (void)prober.wait();
  } catch (...) {
    return "";
  }
  Poco::Logger::root().trace("FFMPEG output: " + report);
  return report;
}

bool getVideoSize(const std::string& report, std::string& sizeOptions) {
  static const std::string kVideo = "Video:";
  const auto video = report.find(kVideo);
  if (video == std::string::npos) return false;
  for (const auto& piece : splitAt(report.substr(video + kVideo.size()), ',')) {
    if (piece.find('x') == std::string::npos) continue;
    const std::vector<std::string> parts = splitAt(piece, 'x');
    if (parts.size() != 2) continue;
    int width = 0;
    int height = 0;
    try {
      width = parseLeadingNumber(Poco::trim(parts[0]));
      height = parseLeadingNumber(Poco::trim(parts[1]));
    } catch (const std::invalid_argument&) {
      continue;
    }
    // A zero height gives no proportion to keep.
    if (height == 0) continue;
    const double aspect = static_cast<double>(width) / height;
    auto newWidth = static_cast<long long>(aspect * 360.0);
    if (newWidth % 2 != 0) ++newWidth;
    std::ostringstream options;
    options << " -s " << newWidth << "x" << 360 << " -aspect " << aspect;
    sizeOptions = options.str();
    Poco::Logger::root().trace("Using Size: " + sizeOptions);
    return true;
  }
  return false;
}

std::vector<std::string> readCommandTemplate(const std::string& file,
                                             const std::vector<TemplateValue>& values) {
  const char* missing =
      file == "liveseg.tmpl" ? "TemplateSeg File not found!" : "TemplateFF File not found!";
  const std::string native = nativePath(file);
  std::ifstream in(hx::compat::Utf8Path(native), std::ios::binary);
  if (!Poco::File(native).exists() || !in) throw std::runtime_error(missing);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const bool cut = line.size() > kMaxTemplateLine;
    if (cut) line.resize(kMaxTemplateLine);
    std::erase(line, '\r');
    std::erase(line, '\n');
    line = replacePlaceholders(line, values);
    if (!line.empty()) pieces.push_back(line);
    if (cut || end == std::string::npos) break;
    start = end + 1;
  }
  return pieces;
}

std::string launchedLine(const std::string& title, const std::vector<std::string>& pieces) {
  std::string line = title;
  for (const auto& piece : pieces) line += " " + piece + " ";
  return line;
}

void JobChild::launch(const std::function<LaunchedProcess()>& start) {
  std::lock_guard lock(mutex_);
  child_ = std::make_shared<LaunchedProcess>(start());
  id_.store(static_cast<unsigned>(child_->id()));
}

int JobChild::wait() {
  std::shared_ptr<LaunchedProcess> child;
  {
    std::lock_guard lock(mutex_);
    child = child_;
  }
  return child ? child->wait() : -1;
}

void JobChild::kill() {
  std::lock_guard lock(mutex_);
  if (!child_) return;
  try {
    child_->kill();
  } catch (...) {
  }
}

void JobChild::release() {
  std::lock_guard lock(mutex_);
  child_.reset();
  id_.store(0);
}

VideoTranscoder::VideoTranscoder(std::function<bool()> stopped) : stopped_(std::move(stopped)) {}

void VideoTranscoder::xcodeVideo(const std::string& path) {
  try {
    transcode(path);
  } catch (const Poco::Exception& e) {
    jobLogger().trace(":E: Poco exception [" + e.displayText() + "][" + e.message() +
                      "] while transcoding video-" + path);
  } catch (const std::exception&) {
    jobLogger().trace(":E: Std exception while transcoding video-" + path);
  } catch (...) {
    jobLogger().trace(":E: Unknown exception while transcoding video-" + path);
  }
  transcoder_.release();
}

void VideoTranscoder::transcode(const std::string& path) {
  Poco::File video(nativePath(path));
  if (!video.exists() || video.isDirectory()) return;

  std::string name;
  std::string folder;
  splitFolder(path, name, folder);
  const std::string transcodeFolder = folder + ".ttranscoded";
  Poco::File transcodeDir(nativePath(transcodeFolder));
  if (!transcodeDir.exists()) {
    try {
      transcodeDir.createDirectories();
    } catch (const Poco::Exception&) {
      // Reported below: the folder is still missing.
    }
  } else if (!transcodeDir.isDirectory()) {
    jobLogger().error(std::string(kXcode) + " Folder " + transcodeFolder +
                      " exists but is not a folder!. Cannot transcode ");
    return;
  }
  if (!transcodeDir.exists()) {
    jobLogger().error(std::string(kXcode) + " Error creating folder " + transcodeFolder);
    return;
  }

  const std::string base = transcodeFolder + "\\" + baseName(name);
  const std::string finished = base + ".mp4";
  const std::string part = base + ".part";
  if (Poco::File(nativePath(finished)).exists()) {
    jobLogger().trace(std::string(kXcode) + " Detected previously transcoded file " + finished +
                      " . Skipping");
    return;
  }

  std::string size;
  if (!getVideoSize(probeVideo(path), size)) size = "-s 640x480";
  const std::vector<std::string> pieces =
      readCommandTemplate("optff.tmpl", {{"^INPUT^", nativePath(path), true},
                                         {"^SIZE^", size, false},
                                         {"^MAPPING^", "", false},
                                         {"^OUTPUT^", nativePath(part), true}});

  // A stop that came before this point finds no transcoder to end; the transcode then runs to
  // its end and its ".part" stays, as after any stop.
  transcoder_.launch([&] { return launchImpl("ffmpegv.exe", pieces, nullptr, nullptr, nullptr); });
  jobLogger().trace(launchedLine("Launched video xcode ", pieces));
  const int status = transcoder_.wait();

  Poco::File partFile(nativePath(part));
  if (stopped_()) return;
  if (status != 0) {
    // A crashed or failed transcoder leaves no copy behind: a later job tries again.
    bool removed = false;
    try {
      if (partFile.exists()) {
        partFile.remove();
        removed = true;
      }
    } catch (const Poco::Exception&) {
    }
    jobLogger().error(std::string(kXcode) + " Transcoder failed with exit status " +
                      std::to_string(status) + " for video-" + path +
                      (removed ? ", removed " + part : std::string()));
    return;
  }
  if (!partFile.exists()) return;
  try {
    partFile.renameTo(nativePath(finished));
  } catch (const Poco::Exception& e) {
    jobLogger().trace(":E: Poco exception [" + e.displayText() + "][" + e.message() +
                      "] while renaming transcoded video-" + path);
  }
}

}  // namespace Nelvor::Util
