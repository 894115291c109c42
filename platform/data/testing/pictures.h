// data/testing/pictures.h: pictures the tests make themselves (JPEG through libjpeg, PNG through
// libgd) and a look into encoded JPEGs.
#pragma once

#include <gd.h>
#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/compat/compat.h"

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
  std::FILE* f = hx::compat::OpenStream(path, "wb");
  if (!f) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

inline std::string readBytes(const std::string& path) {
  std::string bytes;
  std::FILE* f = hx::compat::OpenStream(path, "rb");
  if (!f) return bytes;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, got);
  std::fclose(f);
  return bytes;
}

}  // namespace Nelvor::Data::Testing

namespace Nelvor::Data::Testing {

// A minimal DNG-style TIFF (little-endian): IFD0 holds the preview (the JPEG bytes, or with
// `bitmapPreview` an uncompressed 8-bit RGB strip) and links to a sub-IFD with a small 16-bit
// CFA sensor image. Camera raw readers detect it by content whatever its name.
inline std::string makeRawWithPreview(const std::string& jpegPreview, bool bitmapPreview) {
  const int pw = 64, ph = 48;  // preview size (bitmap form)
  const int rw = 64, rh = 48;  // sensor size
  std::string preview =
      bitmapPreview ? std::string(static_cast<std::size_t>(pw) * ph * 3, '\x80') : jpegPreview;
  std::string sensor(static_cast<std::size_t>(rw) * rh * 2, '\x10');
  auto u16 = [](std::uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
  auto u32 = [](std::uint32_t v) {
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF),
                       char(v >> 24)};
  };
  struct E {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::string value;  // 4 bytes inline, or the bytes placed after the directories
  };
  auto s = [&](std::uint16_t tag, std::uint16_t v) { return E{tag, 3, 1, u16(v) + u16(0)}; };
  auto l = [&](std::uint16_t tag, std::uint32_t v) { return E{tag, 4, 1, u32(v)}; };
  // Offsets are fixed after layout: directories first, then out-of-line values, then the data.
  std::vector<E> ifd0 = {l(254, 1),
                         s(256, bitmapPreview ? pw : 16),
                         s(257, bitmapPreview ? ph : 16),
                         E{258, 3, 3, u16(8) + u16(8) + u16(8)},
                         s(259, bitmapPreview ? 1 : 7),
                         s(262, bitmapPreview ? 2 : 6),
                         E{271, 2, 5, std::string("Test\0", 5)},
                         l(273, 0),
                         s(277, 3),
                         l(278, bitmapPreview ? ph : 16),
                         l(279, static_cast<std::uint32_t>(preview.size())),
                         l(330, 0),
                         E{50706, 1, 4, std::string("\x01\x04\x00\x00", 4)}};
  std::vector<E> ifd1 = {l(254, 0),
                         s(256, rw),
                         s(257, rh),
                         s(258, 16),
                         s(259, 1),
                         s(262, 32803),
                         l(273, 0),
                         s(277, 1),
                         l(278, rh),
                         l(279, static_cast<std::uint32_t>(sensor.size())),
                         E{33421, 3, 2, u16(2) + u16(2)},
                         E{33422, 1, 4, std::string("\x00\x01\x01\x02", 4)}};
  const std::uint32_t ifd0At = 8;
  const std::uint32_t ifd1At = ifd0At + 2 + static_cast<std::uint32_t>(ifd0.size()) * 12 + 4;
  std::uint32_t extraAt = ifd1At + 2 + static_cast<std::uint32_t>(ifd1.size()) * 12 + 4;
  std::string extra;
  auto place = [&](std::vector<E>& ifd) {
    for (E& e : ifd) {
      if (e.value.size() > 4) {
        std::uint32_t at = extraAt + static_cast<std::uint32_t>(extra.size());
        extra += e.value;
        if (extra.size() % 2) extra += '\0';
        e.value = u32(at);
      }
    }
  };
  place(ifd0);
  place(ifd1);
  const std::uint32_t previewAt = extraAt + static_cast<std::uint32_t>(extra.size());
  const std::uint32_t sensorAt = previewAt + static_cast<std::uint32_t>(preview.size());
  for (E& e : ifd0) {
    if (e.tag == 273) e.value = u32(previewAt);
    if (e.tag == 330) e.value = u32(ifd1At);
  }
  for (E& e : ifd1) {
    if (e.tag == 273) e.value = u32(sensorAt);
  }
  auto dir = [&](const std::vector<E>& ifd) {
    std::string out = u16(static_cast<std::uint16_t>(ifd.size()));
    for (const E& e : ifd) out += u16(e.tag) + u16(e.type) + u32(e.count) + e.value;
    return out + u32(0);
  };
  return std::string("II") + u16(42) + u32(ifd0At) + dir(ifd0) + dir(ifd1) + extra + preview +
         sensor;
}

}  // namespace Nelvor::Data::Testing
