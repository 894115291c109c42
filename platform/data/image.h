// data/image.h: the platform's one image class and its codecs.
//
// An Image opens a picture from a file or a byte buffer, fits it into a box, turns it by quarter
// turns and writes it out as JPEG or PNG. It delegates to one codec chosen when it is opened:
// libgd for fully decoded JPEG and PNG, the fast scaler for JPEG thumbnails, and the JPEG preview
// of camera raw files. Failures are exceptions (ImageException, StdBootException, POCO's file
// exceptions) apart from the boolean results of the operations. One thread uses an image.
#pragma once

#include <memory>
#include <string>

struct gdImageStruct;

namespace Nelvor::Data {

class RawData;
class FastJpegScaler;

enum ImageType {
  IMAGE_TYPE_JPEG = 0,
  IMAGE_TYPE_PNG = 1,
};

enum ImageFlag {
  IMAGE_FLAG_DEFAULT = 0,
  // JPEG only: decode the whole picture through libgd (needed for rotation).
  IMAGE_FLAG_FULL_DECODE = 1,
};

class BootImageImpl {
 public:
  virtual ~BootImageImpl();
  virtual int getImageHeight() = 0;
  virtual int getImageWidth() = 0;
  virtual ImageType getImageType() = 0;
  virtual bool resize(int maxWidth, int maxHeight) = 0;
  virtual bool rotate(int angle) = 0;
  virtual bool saveToFile(const std::string& path) = 0;
  virtual bool saveToRawData(ImageType type, std::shared_ptr<RawData>& data) = 0;
};

// Shared by the codecs that keep a libgd image.
class BootGdImageImpl : public BootImageImpl {
 public:
  ~BootGdImageImpl() override;
  int getImageHeight() override;
  int getImageWidth() override;
  bool resize(int maxWidth, int maxHeight) override;
  bool rotate(int angle) override;
  bool saveToFile(const std::string& path) override;
  bool saveToRawData(ImageType type, std::shared_ptr<RawData>& data) override;

 protected:
  BootGdImageImpl() = default;
  gdImageStruct* image_ = nullptr;
};

class BootJPEGImageImpl : public BootGdImageImpl {
 public:
  explicit BootJPEGImageImpl(const std::string& path);
  explicit BootJPEGImageImpl(const RawData& data);
  ImageType getImageType() override { return IMAGE_TYPE_JPEG; }
};

class BootPNGImageImpl : public BootGdImageImpl {
 public:
  explicit BootPNGImageImpl(const std::string& path);
  explicit BootPNGImageImpl(const RawData& data);
  ImageType getImageType() override { return IMAGE_TYPE_PNG; }
};

class BootRAWImageImpl : public BootGdImageImpl {
 public:
  explicit BootRAWImageImpl(const std::string& path);
  // From a buffer holding a JPEG preview.
  explicit BootRAWImageImpl(const RawData& preview);
  ImageType getImageType() override { return IMAGE_TYPE_JPEG; }
  bool rotate(int) override { return false; }
};

class BootJPEGFastImageImpl : public BootImageImpl {
 public:
  explicit BootJPEGFastImageImpl(const std::string& path);
  explicit BootJPEGFastImageImpl(std::shared_ptr<RawData> data);
  ~BootJPEGFastImageImpl() override;
  int getImageHeight() override;
  int getImageWidth() override;
  ImageType getImageType() override { return IMAGE_TYPE_JPEG; }
  bool resize(int maxWidth, int maxHeight) override;
  bool rotate(int) override { return false; }
  bool saveToFile(const std::string& path) override;
  bool saveToRawData(ImageType type, std::shared_ptr<RawData>& data) override;

 private:
  void open();
  std::shared_ptr<RawData> encodeToBuffer();
  std::shared_ptr<RawData> sourceData_;
  FastJpegScaler* scaler_ = nullptr;
};

class Image {
 public:
  // By the path's extension: png, jpg/jpeg, cr2/nef/crw/raf/pef/arw.
  explicit Image(const std::string& path, int flags = IMAGE_FLAG_DEFAULT);
  // From encoded bytes of the given type (the pointer must not be empty).
  Image(ImageType type, std::shared_ptr<RawData>& data, int flags = IMAGE_FLAG_DEFAULT);
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  int getImageHeight() { return codec_->getImageHeight(); }
  int getImageWidth() { return codec_->getImageWidth(); }
  ImageType getImageType() { return codec_->getImageType(); }
  bool resizeImage(int maxWidth, int maxHeight) { return codec_->resize(maxWidth, maxHeight); }
  bool rotateImage(int angle) { return codec_->rotate(angle); }
  bool saveToFile(const std::string& path) { return codec_->saveToFile(path); }
  bool saveToRawData(ImageType type, std::shared_ptr<RawData>& data) {
    return codec_->saveToRawData(type, data);
  }

  // The size fitted into the box: never enlarged, each side at least 1.
  static void fitInto(int width, int height, int maxWidth, int maxHeight, int& outWidth,
                      int& outHeight);
  // The angle brought into 0..359.
  static int normaliseAngle(int angle);

 private:
  BootImageImpl* codec_ = nullptr;
  std::string path_;
};

}  // namespace Nelvor::Data
