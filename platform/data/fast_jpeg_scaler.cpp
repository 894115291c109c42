// data/fast_jpeg_scaler.cpp: the reduced-scale JPEG thumbnailer on libjpeg.
//
// libjpeg reports fatal errors through a routine that must not return; ours jumps back to the
// operation in progress. The code between a setjmp and its jump keeps no objects with destructors.
#include "platform/data/fast_jpeg_scaler.h"

#include <jpeglib.h>
#include <sys/stat.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
// after jpeglib.h
#include <jerror.h>

#include "pkg/compat/compat.h"

namespace Nelvor::Data {

namespace {

constexpr int kAppThumbMarker = JPEG_APP0 + 7;
constexpr int kComMarker = JPEG_COM;
constexpr std::size_t kOutputChunk = 65536;
constexpr std::size_t kMarkerText = 8192;

struct SilentError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

void errorExit(j_common_ptr info) {
  auto* err = reinterpret_cast<SilentError*>(info->err);
  std::longjmp(err->jump, 1);
}
void emitMessage(j_common_ptr, int) {}
void outputMessage(j_common_ptr) {}
void formatMessage(j_common_ptr, char* buffer) { buffer[0] = '\0'; }

void silence(SilentError& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = errorExit;
  err.pub.emit_message = emitMessage;
  err.pub.output_message = outputMessage;
  err.pub.format_message = formatMessage;
}

// Source over the caller's bytes: all at once; past the end, a warning and an end-of-image marker
// so that a truncated picture decodes as far as its data goes.
const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

void initSource(j_decompress_ptr) {}
boolean fillInput(j_decompress_ptr info) {
  WARNMS(info, JWRN_JPEG_EOF);
  info->src->next_input_byte = kEndOfImage;
  info->src->bytes_in_buffer = 2;
  return TRUE;
}
void skipInput(j_decompress_ptr info, long count) {
  if (count <= 0) return;
  if (static_cast<unsigned long>(count) > info->src->bytes_in_buffer) {
    ERREXIT(info, JERR_INPUT_EOF);
  }
  info->src->next_input_byte += count;
  info->src->bytes_in_buffer -= static_cast<std::size_t>(count);
}
void termSource(j_decompress_ptr) {}

// Destination growing the caller's block by 64 KiB each time its own buffer fills.
struct GrowingDestination {
  jpeg_destination_mgr pub;
  JOCTET* buffer;
  unsigned char** outData;
  int* outSize;
  std::size_t total;
};

bool appendOutput(GrowingDestination* dest, std::size_t count) {
  std::size_t grown = dest->total + count;
  if (grown > static_cast<std::size_t>(INT32_MAX)) return false;
  auto* block = static_cast<unsigned char*>(std::realloc(*dest->outData, grown ? grown : 1));
  if (!block) return false;
  std::memcpy(block + dest->total, dest->buffer, count);
  *dest->outData = block;
  dest->total = grown;
  *dest->outSize = static_cast<int>(grown);
  return true;
}
void initDestination(j_compress_ptr info) {
  auto* dest = reinterpret_cast<GrowingDestination*>(info->dest);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kOutputChunk;
}
boolean emptyOutput(j_compress_ptr info) {
  auto* dest = reinterpret_cast<GrowingDestination*>(info->dest);
  if (!appendOutput(dest, kOutputChunk)) ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kOutputChunk;
  return TRUE;
}
void termDestination(j_compress_ptr info) {
  auto* dest = reinterpret_cast<GrowingDestination*>(info->dest);
  if (!appendOutput(dest, kOutputChunk - dest->pub.free_in_buffer)) {
    ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
  }
}

char* copyText(const char* text, std::size_t length) {
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

}  // namespace

struct FastJpegScalerState {
  SilentError error;
  struct stat sourceStat;
  bool fromFile;
  unsigned char* pixels;
  JSAMPROW* lines;
  bool scaled;
  bool error_;
  int colorspace;
  // decoded picture
  int decodedWidth;
  int decodedHeight;
  int decodedComponents;
  J_DCT_METHOD dctMethod;
  // input
  char* inPath;
  const unsigned char* inData;
  int inSize;
  int inWidth;
  int inHeight;
  char* inComment;
  std::FILE* inFile;
  J_COLOR_SPACE inColorspace;
  jpeg_decompress_struct dinfo;
  bool dinfoLive;
  jpeg_source_mgr memorySource;
  char* thumbUri;
  std::uint64_t thumbMtime;
  int thumbWidth;
  int thumbHeight;
  char* thumbMimetype;
  // output
  char* outPath;
  unsigned char** outData;
  int* outSize;
  int outX;
  int outY;
  int outWidth;
  int outHeight;
  char* outComment;
  std::FILE* outFile;
  jpeg_compress_struct cinfo;
  bool cinfoLive;
  GrowingDestination* destination;
  int quality;
  bool thumbnailComments;
};

namespace {

void releaseDecoder(FastJpegScalerState* s) {
  if (s->dinfoLive) {
    jpeg_destroy_decompress(&s->dinfo);
    s->dinfoLive = false;
  }
  if (s->inFile && s->fromFile) {
    std::fclose(s->inFile);
    s->inFile = nullptr;
  }
}

void readMarkers(FastJpegScalerState* s) {
  for (jpeg_saved_marker_ptr m = s->dinfo.marker_list; m; m = m->next) {
    if (m->marker == kComMarker) {
      std::free(s->inComment);
      s->inComment = copyText(reinterpret_cast<const char*>(m->data), m->data_length);
      continue;
    }
    if (m->marker != kAppThumbMarker || m->data_length <= 7) continue;
    const char* text = reinterpret_cast<const char*>(m->data);
    std::size_t length = m->data_length;
    if (std::memcmp(text, "Thumb::", 7) != 0) continue;
    const void* breakAt = std::memchr(text, '\n', length);
    if (!breakAt) continue;
    std::size_t keyLength = static_cast<const char*>(breakAt) - text;
    char* value = copyText(text + keyLength + 1, length - keyLength - 1);
    if (!value) continue;
    auto is = [&](const char* key) {
      return std::strlen(key) == keyLength && std::memcmp(text, key, keyLength) == 0;
    };
    if (is("Thumb::URI")) {
      std::free(s->thumbUri);
      s->thumbUri = value;
      value = nullptr;
    } else if (is("Thumb::MTime")) {
      s->thumbMtime = std::strtoull(value, nullptr, 10);
    } else if (is("Thumb::Image::Width")) {
      s->thumbWidth = static_cast<int>(std::strtol(value, nullptr, 10));
    } else if (is("Thumb::Image::Height")) {
      s->thumbHeight = static_cast<int>(std::strtol(value, nullptr, 10));
    } else if (is("Thumb::Mimetype")) {
      std::free(s->thumbMimetype);
      s->thumbMimetype = value;
      value = nullptr;
    }
    std::free(value);
  }
}

// Creates the decompressor over the prepared source and reads the header; false on any failure.
bool openDecoder(FastJpegScalerState* s) {
  silence(s->error);
  s->dinfo.err = &s->error.pub;
  if (setjmp(s->error.jump)) return false;
  jpeg_create_decompress(&s->dinfo);
  s->dinfoLive = true;
  s->dinfo.mem->max_memory_to_use = FastJpegScaler::kMaxDecoderMemory;
  jpeg_save_markers(&s->dinfo, kAppThumbMarker, 1024);
  jpeg_save_markers(&s->dinfo, kComMarker, 65535);
  if (s->inFile) {
    jpeg_stdio_src(&s->dinfo, s->inFile);
  } else {
    s->memorySource.init_source = initSource;
    s->memorySource.fill_input_buffer = fillInput;
    s->memorySource.skip_input_data = skipInput;
    s->memorySource.resync_to_restart = jpeg_resync_to_restart;
    s->memorySource.term_source = termSource;
    s->memorySource.next_input_byte = s->inData;
    s->memorySource.bytes_in_buffer = static_cast<std::size_t>(s->inSize);
    s->dinfo.src = &s->memorySource;
  }
  if (jpeg_read_header(&s->dinfo, TRUE) != JPEG_HEADER_OK) return false;
  if (s->dinfo.image_width <= 0 || s->dinfo.image_height <= 0) return false;
  if (s->dinfo.image_width > INT32_MAX || s->dinfo.image_height > INT32_MAX) return false;
  s->inWidth = static_cast<int>(s->dinfo.image_width);
  s->inHeight = static_cast<int>(s->dinfo.image_height);
  s->outWidth = s->inWidth;
  s->outHeight = s->inHeight;
  s->inColorspace = s->dinfo.jpeg_color_space;
  if (s->inColorspace == JCS_GRAYSCALE) {
    s->colorspace = FastJpegScaler::kGrey;
  } else if (s->inColorspace == JCS_CMYK) {
    s->colorspace = FastJpegScaler::kCMYK;
  } else {
    s->colorspace = FastJpegScaler::kRGB;
  }
  readMarkers(s);
  return true;
}

// Decoding: 0 done, 1 failed, 2 stopped by a fatal JPEG error. full: 1/1 with the accurate DCT.
int decode(FastJpegScalerState* s, bool full) {
  if (s->pixels || !s->dinfoLive || s->outWidth < 1 || s->outHeight < 1) return 1;
  int scale = 1;
  if (!full) {
    scale = std::min(s->inWidth / s->outWidth, s->inHeight / s->outHeight);
    scale = std::clamp(scale, 1, 8);
  }
  // libjpeg-turbo also offers the eighths in between; keep to halvings.
  int denom = scale >= 8 ? 8 : scale >= 4 ? 4 : scale >= 2 ? 2 : 1;
  s->dinfo.scale_num = 1;
  s->dinfo.scale_denom = static_cast<unsigned>(denom);
  s->dctMethod = full ? JDCT_ISLOW : JDCT_IFAST;
  s->dinfo.dct_method = s->dctMethod;
  s->dinfo.do_fancy_upsampling = FALSE;
  s->dinfo.do_block_smoothing = FALSE;
  switch (s->colorspace) {
    case FastJpegScaler::kGrey:
      s->dinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case FastJpegScaler::kYCbCr:
      s->dinfo.out_color_space = JCS_YCbCr;
      break;
    case FastJpegScaler::kCMYK:
      s->dinfo.out_color_space = JCS_CMYK;
      break;
    default:
      s->dinfo.out_color_space = JCS_RGB;
      break;
  }
  if (setjmp(s->error.jump)) return 2;
  jpeg_calc_output_dimensions(&s->dinfo);
  std::uint64_t width = s->dinfo.output_width;
  std::uint64_t height = s->dinfo.output_height;
  std::uint64_t comps = static_cast<std::uint64_t>(s->dinfo.output_components);
  std::uint64_t bytes = width * height * comps;
  if (bytes == 0 || bytes > FastJpegScaler::kMaxPixelBytes) return 1;
  s->pixels = static_cast<unsigned char*>(std::malloc(bytes));
  s->lines = static_cast<JSAMPROW*>(std::malloc(height * sizeof(JSAMPROW)));
  if (!s->pixels || !s->lines) {
    std::free(s->pixels);
    std::free(s->lines);
    s->pixels = nullptr;
    s->lines = nullptr;
    return 1;
  }
  s->decodedWidth = static_cast<int>(width);
  s->decodedHeight = static_cast<int>(height);
  s->decodedComponents = static_cast<int>(comps);
  jpeg_start_decompress(&s->dinfo);
  for (std::uint64_t y = 0; y < height; ++y) s->lines[y] = s->pixels + y * width * comps;
  while (s->dinfo.output_scanline < s->dinfo.output_height) {
    JDIMENSION got = jpeg_read_scanlines(&s->dinfo, s->lines + s->dinfo.output_scanline,
                                         s->dinfo.output_height - s->dinfo.output_scanline);
    if (got == 0) {
      jpeg_abort_decompress(&s->dinfo);
      return 1;
    }
  }
  jpeg_finish_decompress(&s->dinfo);
  return 0;
}

void shrink(FastJpegScalerState* s) {
  if ((s->outWidth == s->inWidth && s->outHeight == s->inHeight) || s->scaled) return;
  s->scaled = true;
  const std::uint64_t comps = static_cast<std::uint64_t>(s->decodedComponents);
  const std::uint64_t stride = static_cast<std::uint64_t>(s->decodedWidth) * comps;
  const std::uint64_t outW = static_cast<std::uint64_t>(s->outWidth);
  const std::uint64_t outH = static_cast<std::uint64_t>(s->outHeight);
  for (std::uint64_t y = 0; y < outH; ++y) {
    std::uint64_t sy = y * static_cast<std::uint64_t>(s->decodedHeight) / outH;
    unsigned char* to = s->pixels + y * stride;
    const unsigned char* from = s->pixels + sy * stride;
    for (std::uint64_t x = 0; x < outW; ++x) {
      std::uint64_t sx = x * static_cast<std::uint64_t>(s->decodedWidth) / outW;
      std::memmove(to + x * comps, from + sx * comps, comps);
    }
  }
}

void writeThumbMarker(FastJpegScalerState* s, const char* text) {
  jpeg_write_marker(&s->cinfo, kAppThumbMarker, reinterpret_cast<const JOCTET*>(text),
                    static_cast<unsigned>(std::strlen(text)));
}

// Encoding of outWidth x outHeight rows from lines[0..]; true on success. Cleans up in any case.
bool encodeRows(FastJpegScalerState* s) {
  volatile bool ok = false;
  char* text = nullptr;
  if (s->outPath) {
    s->outFile = hx::compat::OpenStream(s->outPath, "wb");
    if (!s->outFile) {
      s->error_ = true;
      releaseDecoder(s);
      return false;
    }
  }
  text = static_cast<char*>(std::malloc(kMarkerText));
  if (!text) goto cleanup;
  silence(s->error);
  s->cinfo.err = &s->error.pub;
  if (setjmp(s->error.jump)) goto cleanup;
  jpeg_create_compress(&s->cinfo);
  s->cinfoLive = true;
  if (s->outFile) {
    jpeg_stdio_dest(&s->cinfo, s->outFile);
  } else {
    if (!s->outData || !s->outSize) goto cleanup;
    *s->outData = nullptr;
    *s->outSize = 0;
    s->destination = static_cast<GrowingDestination*>(std::calloc(1, sizeof(GrowingDestination)));
    if (!s->destination) goto cleanup;
    s->destination->buffer = static_cast<JOCTET*>(std::malloc(kOutputChunk));
    if (!s->destination->buffer) goto cleanup;
    s->destination->outData = s->outData;
    s->destination->outSize = s->outSize;
    s->destination->pub.init_destination = initDestination;
    s->destination->pub.empty_output_buffer = emptyOutput;
    s->destination->pub.term_destination = termDestination;
    s->cinfo.dest = &s->destination->pub;
  }
  s->cinfo.image_width = static_cast<JDIMENSION>(s->outWidth);
  s->cinfo.image_height = static_cast<JDIMENSION>(s->outHeight);
  s->cinfo.input_components = s->decodedComponents;
  s->cinfo.in_color_space = s->dinfo.out_color_space;
  jpeg_set_defaults(&s->cinfo);
  s->cinfo.dct_method = s->dctMethod;
  jpeg_set_quality(&s->cinfo, s->quality, TRUE);
  if (s->quality >= 90 && s->cinfo.num_components >= 3) {
    for (int c = 0; c < 3; ++c) {
      s->cinfo.comp_info[c].h_samp_factor = 1;
      s->cinfo.comp_info[c].v_samp_factor = 1;
    }
  }
  jpeg_start_compress(&s->cinfo, TRUE);
  if (s->outComment) {
    jpeg_write_marker(&s->cinfo, kComMarker, reinterpret_cast<const JOCTET*>(s->outComment),
                      static_cast<unsigned>(std::strlen(s->outComment)));
  }
  if (s->thumbnailComments) {
    if (s->fromFile && s->inPath) {
      std::snprintf(text, kMarkerText, "Thumb::URI\nfile://%s", s->inPath);
      writeThumbMarker(s, text);
      std::snprintf(text, kMarkerText, "Thumb::MTime\n%llu",
                    static_cast<unsigned long long>(s->sourceStat.st_mtime));
      writeThumbMarker(s, text);
    }
    std::snprintf(text, kMarkerText, "Thumb::Image::Width\n%i", s->inWidth);
    writeThumbMarker(s, text);
    std::snprintf(text, kMarkerText, "Thumb::Image::Height\n%i", s->inHeight);
    writeThumbMarker(s, text);
    std::snprintf(text, kMarkerText, "Thumb::Mimetype\nimage/jpeg");
    writeThumbMarker(s, text);
  }
  while (s->cinfo.next_scanline < s->cinfo.image_height) {
    jpeg_write_scanlines(&s->cinfo, s->lines + s->cinfo.next_scanline, 1);
  }
  jpeg_finish_compress(&s->cinfo);
  ok = true;
cleanup:
  if (!ok) {
    s->error_ = true;
    if (s->outData && *s->outData) {
      std::free(*s->outData);
      *s->outData = nullptr;
      *s->outSize = 0;
    }
  }
  std::free(text);
  releaseDecoder(s);
  if (s->destination) {
    std::free(s->destination->buffer);
    std::free(s->destination);
    s->destination = nullptr;
  }
  if (s->cinfoLive) {
    jpeg_destroy_compress(&s->cinfo);
    s->cinfoLive = false;
  }
  if (s->outFile) {
    if (std::fclose(s->outFile) != 0 && ok) {
      ok = false;
      s->error_ = true;
    }
    s->outFile = nullptr;
  }
  return ok;
}

}  // namespace

FastJpegScaler::FastJpegScaler()
    : state_(static_cast<FastJpegScalerState*>(std::calloc(1, sizeof(FastJpegScalerState)))) {}

FastJpegScaler::~FastJpegScaler() {
  FastJpegScalerState* s = state_;
  if (!s) return;
  releaseDecoder(s);
  if (s->cinfoLive) jpeg_destroy_compress(&s->cinfo);
  if (s->destination) {
    std::free(s->destination->buffer);
    std::free(s->destination);
  }
  if (s->outFile) std::fclose(s->outFile);
  std::free(s->pixels);
  std::free(s->lines);
  std::free(s->inPath);
  std::free(s->inComment);
  std::free(s->thumbUri);
  std::free(s->thumbMimetype);
  std::free(s->outPath);
  std::free(s->outComment);
  std::free(s);
}

FastJpegScaler* FastJpegScaler::create() {
  auto* handle = new (std::nothrow) FastJpegScaler();
  if (handle && !handle->state_) {
    delete handle;
    return nullptr;
  }
  if (handle) handle->state_->quality = 75;
  return handle;
}

FastJpegScaler* FastJpegScaler::openMemory(const unsigned char* data, int size) {
  if (!data || size <= 0) return nullptr;
  FastJpegScaler* handle = create();
  if (!handle) return nullptr;
  FastJpegScalerState* s = handle->state_;
  s->inData = data;
  s->inSize = size;
  if (!openDecoder(s)) {
    close(handle);
    return nullptr;
  }
  return handle;
}

FastJpegScaler* FastJpegScaler::openFile(const char* path) {
  if (!path) return nullptr;
  FastJpegScaler* handle = create();
  if (!handle) return nullptr;
  FastJpegScalerState* s = handle->state_;
  s->fromFile = true;
  s->inPath = copyText(path, std::strlen(path));
  s->inFile = hx::compat::OpenStream(path, "rb");
  if (!s->inPath || !s->inFile || fstat(fileno(s->inFile), &s->sourceStat) != 0 ||
      !openDecoder(s)) {
    close(handle);
    return nullptr;
  }
  return handle;
}

void FastJpegScaler::close(FastJpegScaler* handle) { delete handle; }

void FastJpegScaler::freePixels(unsigned char* buffer) { std::free(buffer); }

void FastJpegScaler::getSize(int* width, int* height) const {
  if (width) *width = state_->inWidth;
  if (height) *height = state_->inHeight;
}

void FastJpegScaler::setDecodeSize(int width, int height) {
  FastJpegScalerState* s = state_;
  if (s->pixels) return;
  s->outWidth = std::clamp(width, 1, s->inWidth);
  s->outHeight = std::clamp(height, 1, s->inHeight);
  s->outX = 0;
  s->outY = 0;
}

void FastJpegScaler::setDecodeBounds(int x, int y, int width, int height) {
  FastJpegScalerState* s = state_;
  if (s->pixels) return;
  s->outX = std::max(x, 0);
  s->outY = std::max(y, 0);
  s->outWidth = std::clamp(width, 1, s->inWidth);
  s->outHeight = std::clamp(height, 1, s->inHeight);
}

void FastJpegScaler::setQuality(int quality) { state_->quality = std::clamp(quality, 0, 100); }

void FastJpegScaler::setColorspace(int colorspace) {
  if (state_->pixels || colorspace < 0 || colorspace > kCMYK) return;
  state_->colorspace = colorspace;
}

int FastJpegScaler::getColorspace() const { return state_->colorspace; }

void FastJpegScaler::setMemoryOutput(unsigned char** data, int* size) {
  std::free(state_->outPath);
  state_->outPath = nullptr;
  state_->outData = data;
  state_->outSize = size;
}

void FastJpegScaler::setFileOutput(const char* path) {
  std::free(state_->outPath);
  state_->outPath = path ? copyText(path, std::strlen(path)) : nullptr;
}

const char* FastJpegScaler::getComment() const { return state_->inComment; }

void FastJpegScaler::setComment(const char* comment) {
  std::free(state_->outComment);
  state_->outComment = comment ? copyText(comment, std::strlen(comment)) : nullptr;
}

void FastJpegScaler::enableThumbnailComments(bool on) { state_->thumbnailComments = on; }

void FastJpegScaler::getThumbnailComments(ThumbnailInfo& info) const {
  info.uri = state_->thumbUri;
  info.mtime = state_->thumbMtime;
  info.width = state_->thumbWidth;
  info.height = state_->thumbHeight;
  info.mimetype = state_->thumbMimetype;
}

bool FastJpegScaler::hasError() const { return state_->error_; }

int FastJpegScaler::encode() {
  FastJpegScalerState* s = state_;
  int decoded = decode(s, false);
  if (decoded == 1) return kDecodeFailed;
  if (decoded == 2) return kDecodeFatal;
  shrink(s);
  return encodeRows(s) ? kDone : kEncodeFailed;
}

int FastJpegScaler::trim() {
  FastJpegScalerState* s = state_;
  if (s->outX == 0 && s->outY == 0 && s->outWidth == s->inWidth && s->outHeight == s->inHeight) {
    return 1;
  }
  // Keep the region inside the picture.
  s->outX = std::min(s->outX, s->inWidth - 1);
  s->outY = std::min(s->outY, s->inHeight - 1);
  s->outWidth = std::min(s->outWidth, s->inWidth - s->outX);
  s->outHeight = std::min(s->outHeight, s->inHeight - s->outY);
  if (decode(s, true) != 0) return 1;
  const std::uint64_t comps = static_cast<std::uint64_t>(s->decodedComponents);
  const std::uint64_t stride = static_cast<std::uint64_t>(s->decodedWidth) * comps;
  for (int y = 0; y < s->outHeight; ++y) {
    s->lines[y] = s->pixels + static_cast<std::uint64_t>(s->outY + y) * stride +
                  static_cast<std::uint64_t>(s->outX) * comps;
  }
  s->scaled = true;
  return encodeRows(s) ? 0 : 1;
}

namespace {

unsigned char* regionOf(FastJpegScalerState* s, int x, int y, int width, int height, bool rgb) {
  if (width < 1 || height < 1) return nullptr;
  if (!s->pixels) {
    if (decode(s, false) != 0) return nullptr;
    shrink(s);
  }
  int cs = s->colorspace;
  if (rgb && cs != FastJpegScaler::kGrey && cs != FastJpegScaler::kRGB &&
      cs != FastJpegScaler::kCMYK) {
    return nullptr;
  }
  std::uint64_t pixelBytes = rgb ? 3 : (cs == FastJpegScaler::kGrey ? 1 : cs <= 3 ? 3 : 4);
  std::uint64_t bytes = static_cast<std::uint64_t>(width) * height * pixelBytes;
  if (bytes > FastJpegScaler::kMaxPixelBytes) return nullptr;
  auto* out = static_cast<unsigned char*>(std::calloc(bytes, 1));
  if (!out) return nullptr;
  const std::uint64_t comps = static_cast<std::uint64_t>(s->decodedComponents);
  const std::uint64_t stride = static_cast<std::uint64_t>(s->decodedWidth) * comps;
  for (int row = 0; row < height; ++row) {
    std::int64_t sy = static_cast<std::int64_t>(y) + row;
    if (sy < 0 || sy >= s->outHeight) continue;
    for (int col = 0; col < width; ++col) {
      std::int64_t sx = static_cast<std::int64_t>(x) + col;
      if (sx < 0 || sx >= s->outWidth) continue;
      const unsigned char* p = s->pixels + static_cast<std::uint64_t>(sy) * stride +
                               static_cast<std::uint64_t>(sx) * comps;
      unsigned char* q =
          out +
          (static_cast<std::uint64_t>(row) * static_cast<std::uint64_t>(width) + col) * pixelBytes;
      if (rgb) {
        if (cs == FastJpegScaler::kGrey) {
          q[0] = q[1] = q[2] = p[0];
        } else if (cs == FastJpegScaler::kCMYK) {
          for (int c = 0; c < 3; ++c) q[c] = static_cast<unsigned char>(p[c] * p[3] / 255);
        } else {
          std::memcpy(q, p, 3);
        }
        continue;
      }
      switch (cs) {
        case FastJpegScaler::kGrey:
          q[0] = p[0];
          break;
        case FastJpegScaler::kBGR:
          q[0] = p[2];
          q[1] = p[1];
          q[2] = p[0];
          break;
        case FastJpegScaler::kRGBA:
          std::memcpy(q, p, 3);
          q[3] = 255;
          break;
        case FastJpegScaler::kBGRA:
          q[0] = 255;
          q[1] = p[2];
          q[2] = p[1];
          q[3] = p[0];
          break;
        case FastJpegScaler::kARGB: {
          std::uint32_t word = 0xFF000000u | (static_cast<std::uint32_t>(p[0]) << 16) |
                               (static_cast<std::uint32_t>(p[1]) << 8) | p[2];
          std::memcpy(q, &word, 4);
          break;
        }
        case FastJpegScaler::kCMYK:
          std::memcpy(q, p, 3);
          q[3] = 255;
          break;
        default:
          std::memcpy(q, p, 3);
          break;
      }
    }
  }
  return out;
}

}  // namespace

unsigned char* FastJpegScaler::getPixels(int x, int y, int width, int height) {
  return regionOf(state_, x, y, width, height, false);
}

unsigned char* FastJpegScaler::getPixelsAsRgb8(int x, int y, int width, int height) {
  return regionOf(state_, x, y, width, height, true);
}

}  // namespace Nelvor::Data
