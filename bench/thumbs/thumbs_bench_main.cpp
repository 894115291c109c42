// The thumbnail benchmark's driver.
//   hx_thumbs_bench make <folder> <count>   photographs of 4000 x 3000 with picture content
//   hx_thumbs_bench fast <folder>           Image with the fast codec at the media job's sizes
//   hx_thumbs_bench gd <folder>             the full-decode libgd codec at 128 x 128
// Prints one line per path: "<name> <images> <seconds> <images per second>".
#include <cstdio>
// after cstdio
#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/data/image.h"
#include "platform/data/raw_data.h"

namespace {

// Sky, hills, textured ground and a few objects, with sensor noise: content that compresses like
// a photograph rather than like a flat test card.
void makePhoto(const std::string& path, unsigned seed) {
  const int w = 4000;
  const int h = 3000;
  // The same seed gives the same picture on a given build; main passes 1000 plus the file's index,
  // so each photo has its own repeatable content.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 6.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  double phase = unit(rng) * 6.28;
  // Between 0.45 and 0.55 of the height. The two sines below add at most 0.07 either way, so the
  // ridge stays within 0.38 to 0.62 and each picture has both sky and ground.
  double horizon = 0.45 + 0.1 * unit(rng);
  struct Disc {
    double x, y, r;
    int c[3];
  };
  std::vector<Disc> discs;
  for (int i = 0; i < 12; ++i) {
    discs.push_back({unit(rng) * w,
                     unit(rng) * h,
                     40 + unit(rng) * 300,
                     {int(unit(rng) * 255), int(unit(rng) * 255), int(unit(rng) * 255)}});
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error handler has to be in place before jpeg_create_compress, which may already report
  // through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  // Size and colour space come before jpeg_set_defaults, which picks its settings from
  // in_color_space.
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  // One row of 12000 bytes, reused for each scanline, so the whole picture is never held in
  // memory.
  std::vector<unsigned char> row(static_cast<std::size_t>(w) * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double fx = double(x) / w;
      double fy = double(y) / h;
      double ridge = horizon + 0.05 * std::sin(fx * 9 + phase) + 0.02 * std::sin(fx * 37);
      double r, g, b;
      if (fy < ridge) {
        r = 90 + 100 * fy;
        g = 140 + 80 * fy;
        b = 230 - 40 * fy;
      } else {
        // The inner sine shifts the horizontal wave by up to 3 radians from row to row, which
        // bends the stripes; t stays within -1 to 1.
        double t = std::sin(x * 0.11 + std::sin(y * 0.07) * 3) * std::cos(y * 0.13);
        r = 70 + 40 * t + 60 * fy;
        g = 110 + 50 * t;
        b = 40 + 20 * t;
      }
      // Later discs paint over earlier ones. Shade falls from 1.0 at the centre to 0.6 at the rim;
      // halfway out it is 0.8.
      for (const Disc& d : discs) {
        double dx = x - d.x;
        double dy = y - d.y;
        if (dx * dx + dy * dy < d.r * d.r) {
          double shade = 0.6 + 0.4 * (1 - std::sqrt(dx * dx + dy * dy) / d.r);
          r = d.c[0] * shade;
          g = d.c[1] * shade;
          b = d.c[2] * shade;
        }
      }
      // One draw serves all three channels, so the noise changes brightness rather than hue. The
      // clamp is needed because a disc's channel can be near 255 before noise is added, and
      // converting an out-of-range double to unsigned char is undefined.
      double n = noise(rng);
      row[x * 3] = static_cast<unsigned char>(std::clamp(r + n, 0.0, 255.0));
      row[x * 3 + 1] = static_cast<unsigned char>(std::clamp(g + n, 0.0, 255.0));
      row[x * 3 + 2] = static_cast<unsigned char>(std::clamp(b + n, 0.0, 255.0));
    }
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&c, &line, 1);
  }
  // Finishing writes the last compressed bytes through f, so the file is closed only afterwards.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

std::vector<std::string> photos(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().extension() == ".jpg") files.push_back(e.path().string());
  }
  // Directory order is unspecified; sorting makes runs over the same folder visit the files in the
  // same order.
  std::sort(files.begin(), files.end());
  return files;
}

// Only files for which each returns true are counted, while the time covers failures too: 200
// successes in 4 seconds print 50.00.
template <typename F>
void timed(const char* name, const std::vector<std::string>& files, F&& each) {
  auto start = std::chrono::steady_clock::now();
  int done = 0;
  for (const std::string& f : files) done += each(f) ? 1 : 0;
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %d %.3f %.2f\n", name, done, s, done / s);
}

// Covers load, resize and JPEG encoding into memory. An exception counts as a failed image, so one
// unreadable file does not end the run.
bool thumb(const std::string& file, int w, int h, int flags) {
  try {
    Nelvor::Data::Image image(file, flags);
    image.resizeImage(w, h);
    std::shared_ptr<Nelvor::Data::RawData> out;
    return image.saveToRawData(Nelvor::Data::IMAGE_TYPE_JPEG, out) && out &&
           out->getTotalBytes() > 0;
  } catch (...) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s make|fast|gd <folder> [count]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  std::string folder = argv[2];
  if (mode == "make") {
    int count = argc > 3 ? std::atoi(argv[3]) : 200;
    std::filesystem::create_directories(folder);
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/photo%04d.jpg", i);
      // Existing files are kept, so a second run with a larger count adds only the missing
      // pictures.
      if (!std::filesystem::exists(folder + name)) makePhoto(folder + name, 1000u + i);
    }
    return 0;
  }
  std::vector<std::string> files = photos(folder);
  if (mode == "fast") {
    timed("fast_128", files, [](const std::string& f) { return thumb(f, 128, 128, 0); });
    timed("fast_600", files, [](const std::string& f) { return thumb(f, 600, 600, 0); });
    timed("fast_2048", files, [](const std::string& f) { return thumb(f, 2048, 1536, 0); });
  } else if (mode == "gd") {
    timed("gd_128", files, [](const std::string& f) {
      return thumb(f, 128, 128, Nelvor::Data::IMAGE_FLAG_FULL_DECODE);
    });
  }
  return 0;
}
