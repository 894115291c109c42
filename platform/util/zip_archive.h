// util/zip_archive.h: reading the directory of a zip archive from outside.
//
// POCO's zip reader walks an archive's records in order and, at a zip64 end of central directory
// record, allocates and reads the size the record declares before anything checks it: a record
// of a few bytes declaring 1 GB made the process 1 GB larger before the read failed. Every
// archive the library opens goes through readZipArchive, which hands the reader the archive
// through a guard that refuses such a record (one declaring more bytes than follow it, or cut
// short of its fixed part) before the reader reaches its size. Header-only, like the other
// readers of outside bytes the fuzz targets build.
#pragma once

#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipException.h>

#include <cstdint>
#include <cstring>
#include <istream>
#include <streambuf>

namespace Nelvor::Util {

namespace zip_archive_detail {

// The bytes of `source` as they are, with seeking; a read of a record signature that starts a
// zip64 end record which cannot fit ends the stream there and is remembered.
class Zip64Guard : public std::streambuf {
 public:
  explicit Zip64Guard(std::streambuf* source) : source_(source) {}
  bool refused() const { return refused_; }

 protected:
  int_type underflow() override { return refused_ ? traits_type::eof() : source_->sgetc(); }
  int_type uflow() override { return refused_ ? traits_type::eof() : source_->sbumpc(); }
  int_type pbackfail(int_type c) override {
    return traits_type::eq_int_type(c, traits_type::eof())
               ? source_->sungetc()
               : source_->sputbackc(traits_type::to_char_type(c));
  }
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    if (refused_) return 0;
    const std::streamsize got = source_->sgetn(s, n);
    // The reader takes each record's signature with a read of its own.
    if (got == 4 && n == 4 && std::memcmp(s, "PK\x06\x06", 4) == 0 && !fits()) {
      refused_ = true;
      std::memset(s, 0, 4);
      return 0;
    }
    return got;
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override {
    return source_->pubseekoff(off, dir, which);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return source_->pubseekpos(pos, which);
  }

 private:
  // Whether the zip64 end record whose signature was just read fits in what follows: its fixed
  // part (52 more bytes) is there, and the size it declares (counted from after the size field)
  // is no more than the bytes after that field.
  bool fits() {
    constexpr std::streamoff kRestOfFixedPart = 52;
    const pos_type here = source_->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    const pos_type end = source_->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    if (here == pos_type(off_type(-1)) || end == pos_type(off_type(-1))) return false;
    source_->pubseekpos(here, std::ios_base::in);
    const std::streamoff left = end - here;
    if (left < kRestOfFixedPart) return false;
    unsigned char size[8];
    if (source_->sgetn(reinterpret_cast<char*>(size), 8) != 8) return false;
    source_->pubseekpos(here, std::ios_base::in);
    std::uint64_t declared = 0;
    for (int b = 7; b >= 0; --b) declared = declared << 8 | size[b];
    return declared <= static_cast<std::uint64_t>(left - 8);
  }

  std::streambuf* source_;
  bool refused_ = false;
};

}  // namespace zip_archive_detail

// The directory of the archive `in` holds (from its current position on), as POCO's
// ZipArchive(in) reads it. Throws Poco::Zip::ZipException for a zip64 end record that declares
// more than the archive holds, and whatever POCO throws for other damage. `in` may then be read
// again (clear() first) for the members.
inline Poco::Zip::ZipArchive readZipArchive(std::istream& in) {
  zip_archive_detail::Zip64Guard guard(in.rdbuf());
  std::istream guarded(&guard);
  Poco::Zip::ZipArchive archive(guarded);
  if (guard.refused()) {
    throw Poco::Zip::ZipException("zip64 end record larger than the archive");
  }
  return archive;
}

}  // namespace Nelvor::Util
