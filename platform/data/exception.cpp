#include "platform/data/exception.h"

#include <typeinfo>

#include "platform/data/exceptions.h"
#include "platform/data/raw_data.h"

namespace Nelvor {

Exception::Exception() = default;

Exception::Exception(const Exception& other)
    : std::exception(other),
      message_(other.message_),
      nested_(other.nested_ ? other.nested_->clone() : nullptr),
      rawData_(other.rawData_) {}

Exception::Exception(const std::string& message) : message_(message) {}

Exception::Exception(const std::string& message, const std::string& argument,
                     const std::shared_ptr<Data::RawData>& data)
    : message_(argument.empty() ? message : message + ": " + argument), rawData_(data) {}

Exception::Exception(const std::string& message, const Exception& nested)
    : message_(message), nested_(nested.clone()) {}

Exception::Exception(const std::string& message, const std::shared_ptr<Data::RawData>& data)
    : message_(message), rawData_(data) {}

Exception::~Exception() { delete nested_; }

Exception& Exception::operator=(const Exception& other) {
  if (this == &other) return *this;
  Exception* cause = other.nested_ ? other.nested_->clone() : nullptr;
  delete nested_;
  nested_ = cause;
  message_ = other.message_;
  rawData_ = other.rawData_;
  return *this;
}

const char* Exception::what() const noexcept { return message_.c_str(); }
const char* Exception::name() const { return "Exception"; }
const char* Exception::className() const { return typeid(*this).name(); }
Exception* Exception::clone() const { return new Exception(*this); }
void Exception::rethrow() const { throw *this; }

std::string Exception::displayText() const {
  std::string text = name();
  if (!message_.empty()) text += ": " + message_;
  return text;
}

NELVOR_IMPLEMENT_EXCEPTION(StdBootException, "Standard Boot Exception")

namespace Data {
NELVOR_IMPLEMENT_EXCEPTION(AuthKeyException, "AuthKey Exception")
NELVOR_IMPLEMENT_EXCEPTION(MessageSerializationFailed, "Boot Message Failed to Be Serialized!")
NELVOR_IMPLEMENT_EXCEPTION(BadVariantRequest, "Bad Variant Request!")
NELVOR_IMPLEMENT_EXCEPTION(ImageException, "Image Exception")
}  // namespace Data
namespace Misc {
NELVOR_IMPLEMENT_EXCEPTION(SettingNotFound, "Unable to find setting!")
}  // namespace Misc
namespace Util {
NELVOR_IMPLEMENT_EXCEPTION(ErrorLogSerializationFailed, "Error Log Failed to Be Serialized!")
NELVOR_IMPLEMENT_EXCEPTION(VFSNotLoaded, "VFS Not Loaded")
NELVOR_IMPLEMENT_EXCEPTION(VFSFileNotFound, "VFS File Not Found")
NELVOR_IMPLEMENT_EXCEPTION(VFSFileLoadFailed, "VFS File Load Failed")
}  // namespace Util
}  // namespace Nelvor
