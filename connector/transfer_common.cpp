#include "connector/transfer_common.h"

#include <Poco/Exception.h>

#include <sstream>

namespace Harbex::transfer {

std::uint64_t elapsedMicros(const Poco::Stopwatch& watch) {
  const auto micros = watch.elapsed();
  return micros <= 0 ? 1 : static_cast<std::uint64_t>(micros);
}

std::string secondsText(std::uint64_t micros) {
  std::ostringstream out;
  out << static_cast<float>(micros) / 1000000.0f;
  return out.str();
}

std::string readAll(std::istream& in) {
  std::string text;
  char block[8192];
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    text.append(block, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

void drain(std::istream& in) {
  char block[8192];
  while (in.read(block, sizeof block) || in.gcount() > 0) {
  }
}

std::string partHead(const std::string& fileName) {
  std::string name;
  for (char c : fileName) {
    switch (c) {
      case '"':
        name += "%22";
        break;
      case '\r':
        name += "%0D";
        break;
      case '\n':
        name += "%0A";
        break;
      default:
        name += c;
    }
  }
  return std::string("--") + kBoundary + "\r\n" +
         "Content-Disposition: form-data; name=\"filedata\"; filename=\"" + name + "\"\r\n" +
         "Content-Type: application/octet-stream\r\n\r\n";
}

std::string partTail() { return std::string("\r\n--") + kBoundary + "--\r\n"; }

Caught describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Poco::Exception& e) {
    return {Caught::kLibrary, e.displayText(), e.message()};
  } catch (const std::exception& e) {
    return {Caught::kStandard, e.what(), {}};
  } catch (...) {
    return {};
  }
}

}  // namespace Harbex::transfer
