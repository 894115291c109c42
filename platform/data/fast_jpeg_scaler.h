// data/fast_jpeg_scaler.h: small JPEGs from large ones, quickly.
//
// A handle reads a JPEG's header, decodes the picture at a reduced size in the DCT domain (1/1 to
// 1/8, chosen from the wanted size) with the fast integer DCT, thins the decoded pixels to the
// exact wanted size by picking pixels and encodes the result as a new JPEG, into memory or a file.
// Nothing throws and nothing is printed: opens return no handle, `encode` returns a code.
// A handle belongs to one thread; handles share nothing.
#pragma once

#include <cstdint>
#include <string>

namespace Nelvor::Data {

struct FastJpegScalerState;

class FastJpegScaler {
 public:
  // Results of encode().
  enum Result {
    kDone = 0,
    kShrinkFailed = 1,
    kEncodeFailed = 2,
    kDecodeFailed = 3,
    kDecodeFatal = 4,
  };
  // Pixel formats wanted from the decoder.
  enum Colorspace {
    kGrey = 0,
    kYCbCr = 1,
    kRGB = 2,
    kBGR = 3,
    kRGBA = 4,
    kBGRA = 5,
    kARGB = 6,
    kCMYK = 7,
  };
  // What the "Thumb::" APP7 markers of the input said (texts owned by the handle).
  struct ThumbnailInfo {
    const char* uri = nullptr;
    std::uint64_t mtime = 0;
    int width = 0;
    int height = 0;
    const char* mimetype = nullptr;
  };

  // Largest decoded picture a handle accepts, in bytes; larger ones fail to decode cleanly.
  static constexpr std::uint64_t kMaxPixelBytes = 192ull << 20;
  // Working memory libjpeg may take for one picture.
  static constexpr long kMaxDecoderMemory = 256l << 20;

  // A handle reading the caller's bytes in place (they must outlive the handle); none when the
  // header cannot be read.
  static FastJpegScaler* openMemory(const unsigned char* data, int size);
  // A handle reading the file; none when it cannot be opened or its header read.
  static FastJpegScaler* openFile(const char* path);
  // Releases everything the handle holds and closes the files it opened.
  static void close(FastJpegScaler* handle);
  // Releases a buffer from getPixels/getPixelsAsRgb8, or the block of a memory output.
  static void freePixels(unsigned char* buffer);

  void getSize(int* width, int* height) const;
  void setDecodeSize(int width, int height);
  void setDecodeBounds(int x, int y, int width, int height);
  void setQuality(int quality);
  void setColorspace(int colorspace);
  int getColorspace() const;
  // Output to memory: *data receives a malloc'ed block (released by the caller with freePixels),
  // *size its byte count.
  void setMemoryOutput(unsigned char** data, int* size);
  // Output to the file (nullptr clears it).
  void setFileOutput(const char* path);
  const char* getComment() const;
  void setComment(const char* comment);
  void enableThumbnailComments(bool on);
  void getThumbnailComments(ThumbnailInfo& info) const;
  bool hasError() const;

  // Decodes, shrinks and encodes once; see Result.
  int encode();
  // Decodes at full size and encodes the region of setDecodeBounds; 0 done, 1 on any failure.
  int trim();
  // A new buffer of width x height pixels of the shrunk picture in the handle's colour space
  // (released with freePixels); nullptr on failure.
  unsigned char* getPixels(int x, int y, int width, int height);
  unsigned char* getPixelsAsRgb8(int x, int y, int width, int height);

  FastJpegScaler(const FastJpegScaler&) = delete;
  FastJpegScaler& operator=(const FastJpegScaler&) = delete;

 private:
  FastJpegScaler();
  ~FastJpegScaler();
  // A zero-filled handle at the default quality; none when memory runs out.
  static FastJpegScaler* create();
  FastJpegScalerState* state_;
};

}  // namespace Nelvor::Data
