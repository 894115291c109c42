// connector/fuzz/fuzz_inputs.h: feeds untrusted bytes to the API client's readers of the server's
// replies. Each returns normally for every input: a refused reply is an error value, never a
// crash, a hang or an unbounded allocation. Shared by the fuzz targets and the unit test that
// replays their kept corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hx::connector::fuzz {

// An XML reply read for each record tag the client asks for ("entry", "share", "command",
// "meta"), by the reply reader and by the stand-alone parser: a fault is an exception of the XML
// reader or the records found before it.
void XmlReplies(const std::uint8_t* data, std::size_t size);
// A property list as the default configuration reads it from its file: key/string pairs,
// each value then expanded.
void PropertyList(const std::uint8_t* data, std::size_t size);

// The head of a reply (status line and headers) as the HTTP client reads it: its Set-Cookie
// headers become the session cookies that the next request carries, and its Location is
// followed as a download's redirect and adopted as a LAN detection's address. The next request's
// head reads back with the same headers (no cookie adds one); the cookies go only to the
// server's own host and never from https down to http; a LAN address never leaves https.
void ReplyHeaders(const std::uint8_t* data, std::size_t size);

// The reply to a download as a server of this process sends it (status line, headers and body,
// then the end of the connection), saved into a file of a scratch folder by a download member:
// the first byte picks the member (downloadToFile, downloadFile new or from a first byte,
// downloadVersionedFile) and whether a download limit, a set cancel event and an older file are
// there, the second the first byte asked for; the rest is the reply. A save the member reports
// as done leaves exactly the body the HTTP library reads from the reply, at its offset; a status
// the member refuses leaves the older file as it was; nothing but the one file appears in the
// folder; no log line holds more than a few KiB of the reply.
void DownloadReplies(const std::uint8_t* data, std::size_t size);

}  // namespace hx::connector::fuzz
