// misc/testing/zip_archive.h: writes zip archives and gzip texts for tests.
#pragma once

#include <Poco/DateTime.h>
#include <Poco/DeflatingStream.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace hx::testing {

// Writes a zip archive at `path` holding each member name (with "/" for folders) and its bytes.
inline void writeZip(const std::string& path, const std::map<std::string, std::string>& members) {
  std::ofstream out(path, std::ios::binary);
  Poco::Zip::Compress zip(out, true);
  for (const auto& [name, bytes] : members) {
    std::istringstream in(bytes);
    zip.addFile(in, Poco::DateTime(), Poco::Path(name, Poco::Path::PATH_UNIX),
                Poco::Zip::ZipCommon::CM_DEFLATE, Poco::Zip::ZipCommon::CL_NORMAL);
  }
  zip.close();
}

// The bytes of a gzip file holding the text.
inline std::string gzip(const std::string& text) {
  std::ostringstream out;
  {
    Poco::DeflatingOutputStream deflate(out, Poco::DeflatingStreamBuf::STREAM_GZIP);
    deflate << text;
    deflate.close();
  }
  return out.str();
}

}  // namespace hx::testing
