// The folder zip's benchmark driver (bench/zip.sh runs it):
//   hx_zip_bench make <folder> <files> <megabytes>   a nested tree of incompressible files
//   hx_zip_bench zip <folder> <zip name>             zips the folder with the zip activity
// `zip` prints the seconds the run took and the zip's size in bytes; it exits 1 when the run did
// not make a zip.
#include <Poco/ThreadPool.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/util/compress_folder_activity.h"

namespace {

namespace fs = std::filesystem;

// xorshift64*: fast bytes that do not compress.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ULL;
  }
};

int make(const fs::path& folder, int files, long long megabytes) {
  const long long total = megabytes * 1000 * 1000;
  const long long mean = total / files;
  Random random{0x9E3779B97F4A7C15ULL};
  std::vector<long long> sizes(static_cast<std::size_t>(files));
  long long sum = 0;
  for (auto& size : sizes) {
    size =
        mean / 4 + static_cast<long long>(random.next() % static_cast<std::uint64_t>(mean * 3 / 2));
    sum += size;
  }
  // Scaled so that the tree holds exactly `total` bytes.
  long long scaled = 0;
  for (auto& size : sizes) {
    size = static_cast<long long>(static_cast<double>(size) * static_cast<double>(total) /
                                  static_cast<double>(sum));
    scaled += size;
  }
  sizes.back() += total - scaled;
  std::vector<std::uint64_t> block(1 << 17);
  for (int i = 0; i < files; ++i) {
    // 10 x 5 x 4 folders on three levels, ten files in each of the deepest.
    const fs::path dir = folder / ("level1_" + std::to_string(i % 10)) /
                         ("level2_" + std::to_string(i / 10 % 5)) /
                         ("level3_" + std::to_string(i / 50 % 4));
    fs::create_directories(dir);
    std::ofstream out(dir / ("file_" + std::to_string(i) + ".bin"), std::ios::binary);
    for (long long left = sizes[static_cast<std::size_t>(i)]; left > 0;) {
      for (auto& word : block) word = random.next();
      const long long n = std::min<long long>(left, static_cast<long long>(block.size() * 8));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
    if (!out) {
      std::fprintf(stderr, "cannot write the tree in %s\n", folder.c_str());
      return 1;
    }
  }
  return 0;
}

int zip(const std::string& folder, const std::string& zipName) {
  const auto start = std::chrono::steady_clock::now();
  Nelvor::Util::CompressFolderActivity job(folder, zipName);
  job.activity().start(Poco::ThreadPool::defaultPool());
  job.activity().wait();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!job.isComplete() || job.getFileSize() < 0) {
    std::fprintf(stderr, "no zip made: %s\n", job.errorString().c_str());
    return 1;
  }
  std::printf("%.3f %d\n", took.count(), job.getFileSize());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "make")
    return make(args[1], std::stoi(args[2]), std::stoll(args[3]));
  if (args.size() == 3 && args[0] == "zip") return zip(args[1], args[2]);
  std::fprintf(stderr,
               "usage: hx_zip_bench make <folder> <files> <megabytes>\n"
               "       hx_zip_bench zip <folder> <zip name>\n");
  return 2;
}
