// data/testing/pictures.h: pictures the tests make themselves (JPEG through libjpeg, PNG through
// libgd) and a look into encoded JPEGs.
#pragma once

#include <gd.h>
#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace Nelvor::Data::Testing {

// A width x height JPEG of smooth gradients with some blocks (grey: one component).
inline std::string makeJpeg(int width, int height, int quality = 85, bool grey = false,
                            const std::string& comment = "") {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = grey ? 1 : 3;
  c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  if (!comment.empty()) {
    jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(comment.data()),
                      static_cast<unsigned>(comment.size()));
  }
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * c.input_components);
  while (c.next_scanline < c.image_height) {
    int y = static_cast<int>(c.next_scanline);
    for (int x = 0; x < width; ++x) {
      int r = x * 255 / width;
      int g = y * 255 / height;
      int b = ((x / 64 + y / 64) % 2) * 200;
      if (grey) {
        row[x] = static_cast<unsigned char>((r + g + b) / 3);
      } else {
        row[x * 3] = static_cast<unsigned char>(r);
        row[x * 3 + 1] = static_cast<unsigned char>(g);
        row[x * 3 + 2] = static_cast<unsigned char>(b);
      }
    }
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&c, &line, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  return bytes;
}

struct JpegFacts {
  bool ok = false;
  int width = 0;
  int height = 0;
  int components = 0;
  int hSample0 = 0;
  int vSample0 = 0;
  std::string comment;
  std::vector<std::string> app7;
};

// Header facts of an encoded JPEG (ok false when it is none).
inline JpegFacts readJpeg(const std::string& bytes) {
  JpegFacts facts;
  if (bytes.size() < 4) return facts;
  struct Err {
    jpeg_error_mgr pub;
    bool failed;
  } err{};
  jpeg_decompress_struct d{};
  d.err = jpeg_std_error(&err.pub);
  // Headers of the test's own pictures: a fatal error here is a test failure, so just bail out.
  err.pub.error_exit = [](j_common_ptr) { std::abort(); };
  jpeg_create_decompress(&d);
  jpeg_save_markers(&d, JPEG_COM, 65535);
  jpeg_save_markers(&d, JPEG_APP0 + 7, 65535);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK) {
    facts.ok = true;
    facts.width = static_cast<int>(d.image_width);
    facts.height = static_cast<int>(d.image_height);
    facts.components = d.num_components;
    facts.hSample0 = d.comp_info[0].h_samp_factor;
    facts.vSample0 = d.comp_info[0].v_samp_factor;
    for (jpeg_saved_marker_ptr m = d.marker_list; m; m = m->next) {
      std::string text(reinterpret_cast<char*>(m->data), m->data_length);
      if (m->marker == JPEG_COM) facts.comment = text;
      if (m->marker == JPEG_APP0 + 7) facts.app7.push_back(text);
    }
  }
  jpeg_destroy_decompress(&d);
  return facts;
}

// A width x height true-colour PNG.
inline std::string makePng(int width, int height) {
  gdImagePtr image = gdImageCreateTrueColor(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      gdImageSetPixel(image, x, y, gdTrueColor(x % 256, y % 256, (x + y) % 256));
    }
  }
  int size = 0;
  void* bytes = gdImagePngPtr(image, &size);
  std::string png(static_cast<char*>(bytes), static_cast<std::size_t>(size));
  gdFree(bytes);
  gdImageDestroy(image);
  return png;
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

inline std::string readBytes(const std::string& path) {
  std::string bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, got);
  std::fclose(f);
  return bytes;
}

}  // namespace Nelvor::Data::Testing
