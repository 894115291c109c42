// platform/fuzz/fuzz_inputs.h: feeds untrusted bytes to the parsers that take them from other peers
// and files. Each returns normally for every input: a refused input is a caught exception or a
// false result, never a crash, a hang or an unbounded allocation. Shared by the fuzz targets and
// the regression test that replays the corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Nelvor::Fuzz {

// The message wire form; a parsed message is flattened again and must parse back.
void message(const std::uint8_t* data, std::size_t size);
// The variant binary form: a table, and a row.
void variantBinary(const std::uint8_t* data, std::size_t size);
// The variant XML form: a row document and a table document.
void variantXml(const std::uint8_t* data, std::size_t size);
// A translation file (.po); the table read must answer for each of its keys, and its XML must
// be a well-formed document.
void poFile(const std::uint8_t* data, std::size_t size);
// A package manifest as the update server sends it: read with and without action verification;
// one that reads must write and read back to the same lists.
void manifest(const std::uint8_t* data, std::size_t size);
// An error log's binary form, as a committed "Elog." file holds it; one that reads must write
// and read back to the same title, detail, id and records.
void errorLog(const std::uint8_t* data, std::size_t size);
// A JPEG as found in a shared folder: opened by the fast thumbnailer, fitted to each of the media
// job's sizes and encoded into memory.
void jpegThumbnail(const std::uint8_t* data, std::size_t size);
// A JPEG's EXIF block: the whole file, and the same bytes as an EXIF segment.
void exif(const std::uint8_t* data, std::size_t size);
// An XML reply of the account or update service: an even first byte makes the rest a command
// envelope (the e-mail and account replies), whose result must survive being written and read
// again; an odd one a plug-in list, each entry read as the update manager reads it.
void xmlReply(const std::uint8_t* data, std::size_t size);
// An uploaded plug-in installation, unpacked in a scratch folder of its own: an even first byte
// makes the rest the multipart body, an odd one the single zip archive of a body around it.
// Nothing may be written beside the scratch folder, and no more than the archives can inflate to.
void pluginUpload(const std::uint8_t* data, std::size_t size);
// A picture decoded in full: an even first byte makes the rest a PNG read from memory, an odd one
// a camera raw file whose JPEG preview is read; one that opens is fitted to a thumbnail's size
// and encoded again.
void imageDecode(const std::uint8_t* data, std::size_t size);
// A local request's form as the user manager reads it: an even first byte makes the rest the
// query, an odd one the body. Every name the form lists must be found again.
void requestForms(const std::uint8_t* data, std::size_t size);
// A package's archive unpacked by its manifest's "unzip" action, with the same bounds.
void actionUnzip(const std::uint8_t* data, std::size_t size);

}  // namespace Nelvor::Fuzz
