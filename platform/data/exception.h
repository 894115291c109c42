// data/exception.h: the root of the library's exception family.
//
// Every failure the library reports by throwing is a Nelvor::Exception: a message, an optional
// owned cause (a clone of the exception it was given) and optional shared raw data (such as a
// serialised error log). Each kind of failure is a small subclass that only differs in its name
// text; NELVOR_DECLARE_EXCEPTION / NELVOR_IMPLEMENT_EXCEPTION make one.
// Exceptions are values: copying clones the cause and shares the raw data.
#pragma once

#include <exception>
#include <memory>
#include <string>

namespace Nelvor {
namespace Data {
class RawData;
}

class Exception : public std::exception {
 public:
  Exception(const Exception& other);
  explicit Exception(const std::string& message);
  Exception(const std::string& message, const std::string& argument,
            const std::shared_ptr<Data::RawData>& data);
  Exception(const std::string& message, const Exception& nested);
  Exception(const std::string& message, const std::shared_ptr<Data::RawData>& data);
  ~Exception() override;

  Exception& operator=(const Exception& other);

  const char* what() const noexcept override;
  virtual const char* name() const;
  virtual const char* className() const;
  virtual Exception* clone() const;
  [[noreturn]] virtual void rethrow() const;

  const std::string& message() const { return message_; }
  const Exception* nested() const { return nested_; }
  const std::shared_ptr<Data::RawData>& rawData() const { return rawData_; }
  // The name text, then ": " and the message when there is one.
  std::string displayText() const;

 protected:
  Exception();

 private:
  std::string message_;
  Exception* nested_ = nullptr;
  std::shared_ptr<Data::RawData> rawData_;
};

}  // namespace Nelvor

#define NELVOR_DECLARE_EXCEPTION(CLS)                                                   \
  class CLS : public ::Nelvor::Exception {                                               \
   public:                                                                               \
    CLS();                                                                               \
    explicit CLS(const std::string& message);                                            \
    CLS(const std::string& message, const std::shared_ptr<::Nelvor::Data::RawData>& d);  \
    CLS(const std::string& message, const std::string& argument,                         \
        const std::shared_ptr<::Nelvor::Data::RawData>& d);                              \
    CLS(const std::string& message, const ::Nelvor::Exception& nested);                  \
    CLS(const CLS& other);                                                               \
    ~CLS() override;                                                                     \
    CLS& operator=(const CLS& other);                                                    \
    const char* name() const override;                                                   \
    const char* className() const override;                                              \
    ::Nelvor::Exception* clone() const override;                                         \
    [[noreturn]] void rethrow() const override;                                          \
  };

#define NELVOR_IMPLEMENT_EXCEPTION(CLS, NAME)                                            \
  CLS::CLS() : ::Nelvor::Exception(std::string()) {}                                     \
  CLS::CLS(const std::string& m) : ::Nelvor::Exception(m) {}                             \
  CLS::CLS(const std::string& m, const std::shared_ptr<::Nelvor::Data::RawData>& d)      \
      : ::Nelvor::Exception(m, d) {}                                                     \
  CLS::CLS(const std::string& m, const std::string& a,                                   \
           const std::shared_ptr<::Nelvor::Data::RawData>& d)                            \
      : ::Nelvor::Exception(m, a, d) {}                                                  \
  CLS::CLS(const std::string& m, const ::Nelvor::Exception& n) : ::Nelvor::Exception(m, n) {} \
  CLS::CLS(const CLS& other) = default;                                                  \
  CLS::~CLS() = default;                                                                 \
  CLS& CLS::operator=(const CLS& other) {                                                \
    ::Nelvor::Exception::operator=(other);                                               \
    return *this;                                                                        \
  }                                                                                      \
  const char* CLS::name() const { return NAME; }                                         \
  const char* CLS::className() const { return typeid(*this).name(); }                    \
  ::Nelvor::Exception* CLS::clone() const { return new CLS(*this); }                     \
  void CLS::rethrow() const { throw *this; }
