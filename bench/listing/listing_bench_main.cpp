// hx_listing_bench: the file listing over one large folder.
//
//   hx_listing_bench make <folder> <files>   makes the folder: mixed-case names, one in eight
//                                            non-ASCII, sizes from 0 to ~16 MB (sparse), times
//                                            spread over ten years
//   hx_listing_bench time <folder> [runs] [whole|page]
//                                            times getFileListXML of the whole folder (limit -1)
//                                            and of one page (start 50,000, limit 100), best of
//                                            `runs`, and prints "<name> <seconds> <entries>
//                                            <bytes>"; with a name, only that listing (for
//                                            profiles and CPU counts of one)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include "platform/misc/ini_config_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/util/file_listing.h"
#include "platform/util/path.h"

namespace {

int makeFolder(const std::string& folder, long files) {
  std::filesystem::create_directories(folder);
  std::mt19937_64 random(42);
  const char* kStems[] = {"Report", "photo", "IMG", "Notes", "track", "Backup", "draft", "Video"};
  const char* kNonAscii[] = {"\xc3\xa9t\xc3\xa9",
                             "\xc3\x9c"
                             "bersicht",
                             "\xe6\x97\xa5\xe8\xa8\x98", "na\xc3\xafve"};
  const char* kExtensions[] = {".txt", ".JPG", ".mp3", ".docx", ".Mp4", ".pdf", "", ".png"};
  const std::time_t now = std::time(nullptr);
  for (long i = 0; i < files; ++i) {
    std::string name = (i % 8 == 7) ? kNonAscii[random() % 4] : kStems[random() % 8];
    // Mixed case: flip the case of some letters.
    for (char& c : name) {
      if (std::isalpha(static_cast<unsigned char>(c)) && random() % 3 == 0) {
        c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                        : static_cast<char>(std::toupper(c));
      }
    }
    name += "_" + std::to_string(i) + kExtensions[random() % 8];
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) {
      std::perror(path.c_str());
      return 1;
    }
    const off_t size = static_cast<off_t>(random() % (16u << 20) >> (random() % 12));
    if (::ftruncate(fd, size) != 0) std::perror("ftruncate");
    const std::time_t when = now - static_cast<std::time_t>(random() % (3650LL * 86400));
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ::futimens(fd, times);
    ::close(fd);
  }
  return 0;
}

template <typename Call>
void timeBest(const char* label, int runs, Call call) {
  double best = 1e9;
  std::string xml;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    xml = call();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  std::size_t entries = 0;
  for (std::size_t at = xml.find("<entry>"); at != std::string::npos;
       at = xml.find("<entry>", at + 1)) {
    ++entries;
  }
  std::printf("%s %.3f %zu %zu\n", label, best, entries, xml.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "make") {
    return makeFolder(argv[2], std::atol(argv[3]));
  }
  if (argc >= 3 && std::string(argv[1]) == "time") {
    // A scratch application root beside the folder: no profile, no roots.
    const std::string appRoot = std::string(argv[2]) + ".approot";
    std::filesystem::create_directories(appRoot);
    Nelvor::Settings()->getConfig()->init(appRoot);
    Nelvor::Settings()->getConfigEx()->init(appRoot, -1, 8080);
    Nelvor::Settings()->getMisc()->init(appRoot, "example.net");
    auto ini = std::make_shared<Nelvor::Misc::IniConfigManager>();
    ini->openDB(appRoot + "/ini.db", "");
    Nelvor::Settings()->setIniConfigManager(ini);
    const std::string folder = Nelvor::Util::convertPathToNative(argv[2]);
    const int runs = argc >= 4 ? std::atoi(argv[3]) : 3;
    const std::string only = argc >= 5 ? argv[4] : "";
    if (only.empty() || only == "whole") {
      timeBest("whole", runs, [&] {
        return Nelvor::Util::getFileListXML(folder, 0, -1, "", "", 0, 1, 1, 0, false);
      });
    }
    if (only.empty() || only == "page") {
      timeBest("page", runs, [&] {
        return Nelvor::Util::getFileListXML(folder, 50000, 100, "", "", 0, 1, 1, 0, false);
      });
    }
    return 0;
  }
  std::fprintf(stderr, "usage: %s make <folder> <files> | time <folder> [runs] [whole|page]\n",
               argv[0]);
  return 2;
}
