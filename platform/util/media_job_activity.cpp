// util/media_job_activity.cpp
#include "platform/util/media_job_activity.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/String.h>

#include <cctype>
#include <exception>

#include "os/file_attributes.h"
#include "os/thread_priority.h"
#include "platform/data/exceptions.h"
#include "platform/data/image.h"
#include "platform/data/nelvor_cache_db.h"
#include "platform/data/raw_data.h"
#include "platform/misc/metadata_manager.h"
#include "platform/system/local_cache_db_holder.h"
#include "platform/util/http.h"
#include "platform/util/job_complete.h"
#include "platform/util/path.h"
#include "platform/util/readable_text.h"
#include "platform/util/system_folders.h"

namespace Nelvor::Util {

namespace {

Poco::Logger& jobLog() { return Poco::Logger::get("JobActivity"); }

std::string lowerExtension(const std::string& path) { return Poco::toLower(getExtension(path)); }

bool isAudioExtension(const std::string& extension) {
  return extension == "mp3" || extension == "m4a" || extension == "flac";
}

// The drive whose type decides whether hidden entries are passed over: "C:" for a path with a
// drive letter, else the path itself (on POSIX, the mounted file system that holds it).
std::string driveOf(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    return path.substr(0, 2);
  }
  return path;
}

// The path of an entry of the folder, in the folder's own form: Windows-form folders (those with
// a backslash) get a backslash, native ones a slash.
std::string childPath(const std::string& folder, const std::string& name) {
  if (folder.find('\\') != std::string::npos) return joinWindowsPath(folder, name);
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The file's modification time as the cache stores it: UTC, "%Y-%m-%d %H:%M:%S".
std::string modifiedText(const Poco::File& file) {
  return Poco::DateTimeFormatter::format(file.getLastModified(),
                                         Poco::DateTimeFormat::SORTABLE_FORMAT);
}

// The cache key of an image of `name`: the name alone at the kind's default size, else the name
// followed by "_<width>x<height>".
std::string imageKey(const std::string& name, int width, int height, int defaultWidth,
                     int defaultHeight) {
  if (width == defaultWidth && height == defaultHeight) return name;
  return name + "_" + std::to_string(width) + "x" + std::to_string(height);
}

// The picture scaled into the box and encoded as JPEG; false when scaling or encoding fails.
bool scalePicture(const std::string& path, int width, int height,
                  std::shared_ptr<Data::RawData>& data) {
  Data::Image image(path, Data::IMAGE_FLAG_DEFAULT);
  return image.resizeImage(width, height) && image.saveToRawData(Data::IMAGE_TYPE_JPEG, data);
}

// The folder's cache database, through a holder of its own; fails when there is none.
std::shared_ptr<Data::NelvorCacheDB> cacheDbOf(const std::string& folder) {
  System::LocalCacheDBHolder holder;
  Poco::SharedPtr<System::LocalCacheDBHolder::DBPtr> db = holder.GetCacheDB(folder);
  if (db.isNull() || !*db) throw StdBootException("Cannot Find CacheDB");
  return *db;
}

// What a cache step needs of a file: its name, its folder (as the cache names it) and its
// modification time; false for a path that is missing or a folder.
struct CacheSource {
  std::string name;
  std::string folder;
  std::string modified;
};

bool cacheSourceOf(const std::string& path, CacheSource& source) {
  Poco::File file(nativePath(path));
  if (!file.exists() || file.isDirectory()) return false;
  source.modified = modifiedText(file);
  splitFolder(path, source.name, source.folder);
  return true;
}

}  // namespace

MediaJobActivity::MediaJobActivity(const std::string& folder, bool recurse, bool transcode)
    : MediaJobActivity(folder, recurse, transcode, hx::os::DefaultThreadPriority()) {}

MediaJobActivity::MediaJobActivity(const std::string& folder, bool recurse, bool transcode,
                                   hx::os::ThreadPriority& priority)
    : m_photos(std::make_shared<PathList>()),
      m_videos(std::make_shared<PathList>()),
      m_audio(std::make_shared<PathList>()),
      m_folder(folder),
      m_recurse(recurse),
      m_transcode(transcode),
      m_priority(priority),
      m_transcoder([this] { return stopped(); }),
      m_activity(this, &MediaJobActivity::run) {}

MediaJobActivity::~MediaJobActivity() {
  stop();
  m_activity.wait();
}

void MediaJobActivity::start() { m_activity.start(); }

void MediaJobActivity::stop() {
  m_activity.stop();
  m_transcoder.stop();
}

bool MediaJobActivity::isRunning() const { return m_activity.isRunning(); }

void MediaJobActivity::wait() { m_activity.wait(); }

bool MediaJobActivity::isComplete() const { return m_complete.load(); }

std::string MediaJobActivity::getFolder() const { return m_folder; }

std::int32_t MediaJobActivity::getCompleted() const { return m_completed.load(); }

std::int32_t MediaJobActivity::getTotal() const { return m_total.load(); }

void MediaJobActivity::run() {
  Poco::Logger& log = jobLog();
  try {
    log.trace("*** Job Start: " + m_folder);
    hx::os::LowestThreadPriority lowest(m_priority);
    if (!lowest.lowered()) log.trace("HXA failed to change thread priority ");
    try {
      m_photos = std::make_shared<PathList>();
      m_videos = std::make_shared<PathList>();
      m_audio = std::make_shared<PathList>();
      collectMedia(m_folder);
      m_total = static_cast<std::int32_t>(m_photos->size() + m_videos->size() + m_audio->size());
      if (!stopped()) {
        processPhotos();
        processAudio();
        processVideos();
      }
    } catch (...) {
      // A folder that is missing or cannot be listed ends the work; the job still completes.
    }
    m_complete = true;
    if (!stopped()) postJobComplete();
    log.trace("*** Job Complete");
  } catch (const Poco::Exception& e) {
    log.error(std::string("Nelvor::Util::MediaJobActivity::run") + "Exception caught : " +
              e.displayText());
  } catch (const std::exception& e) {
    log.error(std::string("Nelvor::Util::MediaJobActivity::run") + "Exception caught : " +
              e.what());
  } catch (...) {
    log.error(std::string("Nelvor::Util::MediaJobActivity::run") + "Unknown Exception caught : ");
  }
}

void MediaJobActivity::classifyByType(const std::string& path) {
  const std::string type = HTTP::getHTTPContentType(path);
  if (type == "image/jpeg" || type == "image/png" || type == "image/raw") {
    m_photos->push_back(path);
  } else if (type.find("video") != std::string::npos) {
    m_videos->push_back(path);
  }
}

void MediaJobActivity::classifyByExtension(const std::string& path) {
  const std::string extension = lowerExtension(path);
  if (isAudioExtension(extension)) {
    m_audio->push_back(path);
  } else if (isVideo(extension)) {
    m_videos->push_back(path);
  } else if (isPicture(extension)) {
    m_photos->push_back(path);
  }
}

void MediaJobActivity::collectMedia(const std::string& path) {
  if (stopped()) return;
  // A single file (hidden or not) is taken on its own, by its type.
  if (Poco::File(nativePath(path)).isFile()) {
    classifyByType(path);
    return;
  }
  Poco::Logger& log = jobLog();
  const bool skipHidden = isFixedDrive(driveOf(path));
  hx::os::FileAttributes& attributes = hx::os::DefaultFileAttributes();

  // Depth first on an explicit stack: the sub-folders of a folder are visited in the reverse of
  // their listing order, each completely before the next.
  std::vector<std::string> pending{path};
  long visited = 0;
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    if (++visited % 100 == 0) {
      log.trace("... MediaJob Activity Processed: " + std::to_string(visited) +
                " Added: " + std::to_string(m_photos->size()) + " images and " +
                std::to_string(m_videos->size()) + " videos, entering " + folder + "  done");
    }
    // A folder that cannot be listed ends the walk with its error.
    Poco::DirectoryIterator end;
    for (Poco::DirectoryIterator it(nativePath(folder)); it != end; ++it) {
      try {
        const std::string& name = it.name();
        const std::string entry = childPath(folder, name);
        bool hidden = false;
        if (skipHidden) {
          hx::Result<bool> isHidden = attributes.IsHidden(it.path().toString());
          if (!isHidden) throw Poco::FileException(isHidden.error().message(), entry);
          hidden = *isHidden;
        }
        if (!hidden) {
          // A transcode folder is never entered; by its name's extension it is no media.
          if (it->isDirectory() && name.find(".ttranscoded") == std::string::npos) {
            if (m_recurse) pending.push_back(entry);
          } else {
            classifyByExtension(entry);
          }
        }
      } catch (const Poco::Exception& e) {
        log.error(e.displayText());
      }
      if (stopped()) return;
    }
  }
}

void MediaJobActivity::countCompleted() {
  const std::int32_t completed = ++m_completed;
  if (completed % 20 == 0) {
    jobLog().trace("Completed : " + std::to_string(completed) + "/" +
                   std::to_string(m_total.load()));
  }
}

void MediaJobActivity::processPhotos() {
  std::shared_ptr<PathList> photos = m_photos;
  jobLog().trace("Total Photos to process : " + std::to_string(photos->size()));
  for (const std::string& path : *photos) {
    cacheThumbnail(path, 128, 128);
    cacheThumbnail(path, 600, 600);
    cacheSlideImage(path, 2048, 1536);
    countCompleted();
    if (stopped()) break;
  }
}

void MediaJobActivity::processAudio() {
  std::shared_ptr<PathList> audio = m_audio;
  jobLog().trace("Total Audio to process : " + std::to_string(audio->size()));
  for (const std::string& path : *audio) {
    jobLog().trace("Process Audio : " + path);
    cacheThumbnail(path, 128, 128);
    cacheThumbnail(path, 600, 600);
    countCompleted();
    if (stopped()) break;
  }
}

void MediaJobActivity::processVideos() {
  std::shared_ptr<PathList> videos = m_videos;
  jobLog().trace("Total Videos to process : " + std::to_string(videos->size()));
  for (const std::string& path : *videos) {
    cacheThumbnail(path, 128, 128);
    cacheThumbnail(path, 600, 600);
    if (m_transcode) m_transcoder.xcodeVideo(path);
    countCompleted();
    if (stopped()) break;
  }
}

void MediaJobActivity::cacheThumbnail(const std::string& path, int width, int height) {
  try {
    CacheSource source;
    if (!cacheSourceOf(path, source)) return;
    const std::string key = imageKey(source.name, width, height, 128, 128);
    std::shared_ptr<Data::NelvorCacheDB> db = cacheDbOf(source.folder);
    if (db->isThumbPresent(key, source.modified)) return;

    std::shared_ptr<Data::RawData> data;
    const std::string extension = lowerExtension(path);
    if (extension == "mp3" || extension == "mp4" || extension == "m4v" || extension == "m4a" ||
        extension == "flac" || isVideo(extension)) {
      Misc::MetaDataManager metadata;
      if (!metadata.getAlbumArt(path, data, width, height) &&
          !metadata.getGenericThumb(path, data, width, height)) {
        throw StdBootException("No album art found");
      }
    } else if (isPicture(extension)) {
      if (!scalePicture(path, width, height, data)) return;
    } else {
      return;
    }
    db->deleteThumbImage(key);
    db->addThumbImage(key, data, source.modified);
  } catch (const Poco::Exception& e) {
    jobLog().error(":E: Poco exception while caching image-" + path + " what: " +
                   e.displayText());
  } catch (const std::exception& e) {
    jobLog().error(":E: Std exception while caching image-" + path + " what: " + e.what());
  } catch (...) {
    jobLog().error(":E: Unknown exception while caching image-" + path);
  }
}

void MediaJobActivity::cacheSlideImage(const std::string& path, int width, int height) {
  try {
    CacheSource source;
    if (!cacheSourceOf(path, source)) return;
    const std::string key = imageKey(source.name, width, height, 800, 600);
    std::shared_ptr<Data::NelvorCacheDB> db = cacheDbOf(source.folder);
    if (db->isSlidePresent(key, source.modified)) return;
    if (!isPicture(lowerExtension(path))) return;

    std::shared_ptr<Data::RawData> data;
    if (!scalePicture(path, width, height, data)) return;
    db->deleteSlideImage(key);
    db->addSlideImage(key, data, source.modified);
  } catch (const Poco::Exception&) {
    jobLog().error(":E: Poco exception while caching image-" + path);
  } catch (const std::exception&) {
    jobLog().error(":E: Std exception while caching image-" + path);
  } catch (...) {
    jobLog().error(":E: Unknown exception while caching image-" + path);
  }
}

}  // namespace Nelvor::Util
