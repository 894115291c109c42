// data/image.cpp: Image and its libgd, fast-scaler and raw-preview codecs.
#include "platform/data/image.h"

#include <Poco/FileStream.h>
#include <gd.h>
#include <libraw/libraw.h>

#include <climits>
#include <cstdlib>

#include "pkg/compat/compat.h"
#include "platform/data/exceptions.h"
#include "platform/data/fast_jpeg_scaler.h"
#include "platform/data/raw_data.h"
#include "platform/util/path.h"

namespace Nelvor::Data {

namespace {

constexpr int kJpegQuality = 90;
constexpr int kFastResizeQuality = 80;
// LibRaw's size limit for its buffered file stream.
constexpr INT64 kRawMaxBuffer = 262144000;

std::string lowerExtension(const std::string& path) {
  std::string::size_type slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string::size_type dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

int gdSize(const RawData& data) {
  return data.getTotalBytes() > static_cast<std::uint64_t>(INT_MAX)
             ? 0
             : static_cast<int>(data.getTotalBytes());
}

gdImagePtr decodeJpeg(const unsigned char* bytes, int size) {
  if (!bytes || size <= 0) return nullptr;
  return gdImageCreateFromJpegPtr(size, const_cast<unsigned char*>(bytes));
}

// Writes the bytes to the (Windows-form) path. A target that cannot be opened throws POCO's file
// exception; false when the write or the close fails.
bool writeBytes(const std::string& path, const void* bytes, std::size_t size) {
  Poco::FileOutputStream out(Util::nativePath(path), std::ios::binary | std::ios::trunc);
  if (out.good()) out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  bool written = out.good();
  out.close();
  return written && out.good();
}

}  // namespace

BootImageImpl::~BootImageImpl() = default;

// ---- libgd codecs

BootGdImageImpl::~BootGdImageImpl() {
  if (image_) gdImageDestroy(image_);
}

int BootGdImageImpl::getImageHeight() { return gdImageSY(image_); }
int BootGdImageImpl::getImageWidth() { return gdImageSX(image_); }

void Image::fitInto(int width, int height, int maxWidth, int maxHeight, int& outWidth,
                    int& outHeight) {
  outWidth = width;
  outHeight = height;
  if (width > maxWidth || height > maxHeight) {
    double w = width;
    double h = height;
    double s = (h / w > static_cast<double>(maxHeight) / maxWidth) ? maxHeight / h : maxWidth / w;
    outWidth = static_cast<int>(w * s);
    outHeight = static_cast<int>(h * s);
  }
  if (outWidth <= 0) outWidth = 1;
  if (outHeight <= 0) outHeight = 1;
}

int Image::normaliseAngle(int angle) {
  int a = angle % 360;
  return a < 0 ? a + 360 : a;
}

bool BootGdImageImpl::resize(int maxWidth, int maxHeight) {
  int w = gdImageSX(image_);
  int h = gdImageSY(image_);
  int nw = 0;
  int nh = 0;
  Image::fitInto(w, h, maxWidth, maxHeight, nw, nh);
  gdImagePtr fitted = gdImageCreateTrueColor(nw, nh);
  if (!fitted) return false;
  gdImageAlphaBlending(fitted, 0);
  gdImageCopyResampled(fitted, image_, 0, 0, 0, 0, nw, nh, w, h);
  gdImageDestroy(image_);
  image_ = fitted;
  return true;
}

bool BootGdImageImpl::rotate(int angle) {
  int a = Image::normaliseAngle(angle);
  if (a != 90 && a != 180 && a != 270) return true;
  int w = gdImageSX(image_);
  int h = gdImageSY(image_);
  int nw = a == 180 ? w : h;
  int nh = a == 180 ? h : w;
  gdImagePtr turned = gdImageCreateTrueColor(nw, nh);
  if (!turned) return false;
  gdImageAlphaBlending(turned, 0);
  gdImageCopyRotated(turned, image_, nw / 2, nh / 2, 0, 0, w, h, a);
  gdImageDestroy(image_);
  image_ = turned;
  return true;
}

namespace {

struct GdBytes {
  void* bytes = nullptr;
  int size = 0;
  ~GdBytes() {
    if (bytes) gdFree(bytes);
  }
};

// Encodes as JPEG at quality 90 or as PNG; an ImageException with an empty message for another
// type or when the encoder yields nothing.
void encodeGd(gdImagePtr image, ImageType type, GdBytes& out) {
  if (type == IMAGE_TYPE_JPEG) {
    out.bytes = gdImageJpegPtr(image, &out.size, kJpegQuality);
  } else if (type == IMAGE_TYPE_PNG) {
    out.bytes = gdImagePngPtr(image, &out.size);
  } else {
    throw ImageException();
  }
  if (!out.bytes || out.size <= 0) throw ImageException();
}

}  // namespace

bool BootGdImageImpl::saveToFile(const std::string& path) {
  std::string ext = lowerExtension(path);
  if (ext != "jpeg" && ext != "jpg" && ext != "png") throw ImageException();
  GdBytes encoded;
  encodeGd(image_, ext == "png" ? IMAGE_TYPE_PNG : IMAGE_TYPE_JPEG, encoded);
  return writeBytes(path, encoded.bytes, static_cast<std::size_t>(encoded.size));
}

bool BootGdImageImpl::saveToRawData(ImageType type, std::shared_ptr<RawData>& data) {
  GdBytes encoded;
  encodeGd(image_, type, encoded);
  data = std::make_shared<RawData>(static_cast<const unsigned char*>(encoded.bytes),
                                   static_cast<std::uint64_t>(encoded.size), true);
  return true;
}

BootJPEGImageImpl::BootJPEGImageImpl(const std::string& path) : BootJPEGImageImpl(RawData(path)) {}

BootJPEGImageImpl::BootJPEGImageImpl(const RawData& data) {
  image_ = decodeJpeg(data.getRawData(), gdSize(data));
  if (!image_) throw ImageException("Invalid jpeg image");
}

BootPNGImageImpl::BootPNGImageImpl(const std::string& path) : BootPNGImageImpl(RawData(path)) {}

BootPNGImageImpl::BootPNGImageImpl(const RawData& data) {
  int size = gdSize(data);
  if (size > 0) image_ = gdImageCreateFromPngPtr(size, data.getRawData());
  if (!image_) throw ImageException("Invalid png image");
}

BootRAWImageImpl::BootRAWImageImpl(const std::string& path) {
  auto processor = std::make_unique<LibRaw>(LIBRAW_OPIONS_NO_MEMERR_CALLBACK |
                                            LIBRAW_OPIONS_NO_DATAERR_CALLBACK);
  if (processor->open_file(hx::compat::Utf8Path(Util::nativePath(path)).c_str(), kRawMaxBuffer) !=
      0) {
    throw ImageException("Failed to Open");
  }
  if (processor->unpack_thumb() != 0) throw ImageException("Failed to Unpack Thumb from Raw");
  int error = 0;
  libraw_processed_image_t* preview = processor->dcraw_make_mem_thumb(&error);
  if (!preview) throw ImageException("No preview in raw image");
  if (preview->type != LIBRAW_IMAGE_JPEG) {
    LibRaw::dcraw_clear_mem(preview);
    throw ImageException("Invalid Thumb Raw Type");
  }
  image_ = decodeJpeg(preview->data, static_cast<int>(preview->data_size));
  LibRaw::dcraw_clear_mem(preview);
  if (!image_) throw ImageException("Invalid jpeg image");
}

BootRAWImageImpl::BootRAWImageImpl(const RawData& preview) {
  image_ = decodeJpeg(preview.getRawData(), gdSize(preview));
  if (!image_) throw ImageException("Invalid raw image");
}

// ---- fast codec

BootJPEGFastImageImpl::BootJPEGFastImageImpl(const std::string& path)
    : sourceData_(std::make_shared<RawData>(path)) {
  this->open();
}

BootJPEGFastImageImpl::BootJPEGFastImageImpl(std::shared_ptr<RawData> data)
    : sourceData_(std::move(data)) {
  this->open();
}

void BootJPEGFastImageImpl::open() {
  int size = sourceData_ ? gdSize(*sourceData_) : 0;
  if (size > 0) scaler_ = FastJpegScaler::openMemory(sourceData_->getRawData(), size);
  if (!scaler_) throw ImageException("Invalid jpeg image");
}

BootJPEGFastImageImpl::~BootJPEGFastImageImpl() {
  FastJpegScaler::close(scaler_);
  sourceData_.reset();
}

int BootJPEGFastImageImpl::getImageHeight() {
  int height = 0;
  scaler_->getSize(nullptr, &height);
  return height;
}

int BootJPEGFastImageImpl::getImageWidth() {
  int width = 0;
  scaler_->getSize(&width, nullptr);
  return width;
}

bool BootJPEGFastImageImpl::resize(int maxWidth, int maxHeight) {
  int nw = 0;
  int nh = 0;
  Image::fitInto(getImageWidth(), getImageHeight(), maxWidth, maxHeight, nw, nh);
  scaler_->setDecodeSize(nw, nh);
  scaler_->setQuality(kFastResizeQuality);
  return true;
}

std::shared_ptr<RawData> BootJPEGFastImageImpl::encodeToBuffer() {
  unsigned char* bytes = nullptr;
  int size = 0;
  scaler_->setMemoryOutput(&bytes, &size);
  if (scaler_->encode() != FastJpegScaler::kDone) {
    FastJpegScaler::freePixels(bytes);
    return nullptr;
  }
  struct Freer {
    unsigned char* p;
    ~Freer() { FastJpegScaler::freePixels(p); }
  } freer{bytes};
  return std::make_shared<RawData>(bytes, static_cast<std::uint64_t>(size), true);
}

bool BootJPEGFastImageImpl::saveToFile(const std::string& path) {
  std::shared_ptr<RawData> encoded = encodeToBuffer();
  if (!encoded) return false;
  return writeBytes(path, encoded->getRawData(), encoded->getTotalBytes());
}

bool BootJPEGFastImageImpl::saveToRawData(ImageType, std::shared_ptr<RawData>& data) {
  std::shared_ptr<RawData> encoded = encodeToBuffer();
  if (!encoded) return false;
  data = std::move(encoded);
  return true;
}

// ---- Image

Image::Image(const std::string& path, int flags) : path_(path) {
  std::string ext = lowerExtension(path);
  if (ext == "png") {
    codec_ = new BootPNGImageImpl(path);
  } else if (ext == "jpg" || ext == "jpeg") {
    if (flags & IMAGE_FLAG_FULL_DECODE) {
      codec_ = new BootJPEGImageImpl(path);
    } else {
      codec_ = new BootJPEGFastImageImpl(path);
    }
  } else if (ext == "cr2" || ext == "nef" || ext == "crw" || ext == "raf" || ext == "pef" ||
             ext == "arw") {
    codec_ = new BootRAWImageImpl(path);
  } else {
    throw ImageException("Image: unknown image format");
  }
}

Image::Image(ImageType type, std::shared_ptr<RawData>& data, int flags) {
  if (!data) throw ImageException("Image: unknown image format");
  if (type == IMAGE_TYPE_PNG) {
    codec_ = new BootPNGImageImpl(*data);
  } else if (type == IMAGE_TYPE_JPEG) {
    if (flags & IMAGE_FLAG_FULL_DECODE) {
      codec_ = new BootJPEGImageImpl(*data);
    } else {
      codec_ = new BootJPEGFastImageImpl(data);
    }
  } else {
    throw ImageException("Image: unknown image format");
  }
}

Image::~Image() { delete codec_; }

}  // namespace Nelvor::Data
