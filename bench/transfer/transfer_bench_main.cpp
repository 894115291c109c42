// hx_transfer_bench: the driver of bench/transfer.sh.
//
//   hx_transfer_bench serve DIR PORTFILE        bench server on 127.0.0.1 (runs until killed)
//   hx_transfer_bench download URL NAME OUT [KB/s]
//   hx_transfer_bench upload URL FILE
//   hx_transfer_bench list URL gzip|plain
//   hx_transfer_bench parse FILE                 bare SAX parse with a handler that does nothing
//   hx_transfer_bench listing FILE N             writes a listing of N entries
//
// Client runs print "seconds=<s> maxrss_kb=<peak resident KiB> cpu_seconds=<s>" on success:
// wall time and the process's CPU time (user and system) of the run, and its peak memory.
#include <Poco/Net/HTTPCookie.h>
#include <Poco/SAX/DefaultHandler.h>
#include <Poco/SAX/InputSource.h>
#include <Poco/SAX/SAXParser.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "connector/bandwidth_limiter.h"
#include "connector/hx_connector.h"

namespace {

// send may accept only part of the data, so the loop continues from off. MSG_NOSIGNAL turns a
// closed peer into an error return instead of a SIGPIPE that would end the whole server.
bool sendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The name must be given in lower case. The search runs on a lowered copy, but the value is cut
// from the original, whose offsets are the same, so its case is kept. The leading line break keeps
// the name from matching the tail of a longer header name. A missing header gives an empty string.
std::string headerValue(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  auto start = at + name.size() + 3;
  while (start < head.size() && head[start] == ' ') ++start;
  return head.substr(start, head.find("\r\n", start) - start);
}

// Takes the text up to the next ampersand or the end, without percent-decoding:
// "filename=a.bin&x=1" gives "a.bin".
std::string queryValue(const std::string& target, const std::string& name) {
  const auto at = target.find(name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 1;
  return target.substr(start, target.find('&', start) - start);
}

// One connection: requests in turn until the peer closes.
void serveConnection(int fd, std::string dir) {
  std::vector<char> buffer(1 << 20);
  // Bytes received but not yet consumed. After a header is cut off, this may hold the start of its
  // body or even the next request, so it lives across loop turns.
  std::string pending;
  for (;;) {
    while (pending.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      pending.append(buffer.data(), static_cast<std::size_t>(n));
    }
    const auto end = pending.find("\r\n\r\n");
    // Keeps the line break of the last header, which headerValue needs to find where that value
    // ends.
    const std::string head = pending.substr(0, end + 2);
    pending.erase(0, end + 4);
    // The text between the first two spaces: "GET /files/a.bin HTTP/1.1" has them at 3 and 16,
    // giving the 12 characters "/files/a.bin".
    const std::string target =
        head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    long long length = 0;
    if (const auto cl = headerValue(head, "content-length"); !cl.empty()) length = std::stoll(cl);
    // The body: read in large reads and dropped (uploads) or kept (small forms).
    std::string body;
    // Zero or less means the body has already arrived in full. With a length of 100 and 130 bytes
    // pending, left is -30: 100 bytes become the body and 30 stay for the next request.
    long long left = length - static_cast<long long>(pending.size());
    if (left <= 0) {
      body = pending.substr(0, static_cast<std::size_t>(length));
      pending.erase(0, static_cast<std::size_t>(length));
    } else {
      body = pending;
      pending.clear();
      while (left > 0) {
        // Never asks for more than the body still lacks, so the bytes of a following request stay
        // in the socket.
        const ssize_t n =
            ::recv(fd, buffer.data(),
                   static_cast<std::size_t>(std::min<long long>(left, buffer.size())), 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        // Stops keeping data once 4096 bytes are held, so a large upload does not grow in memory,
        // yet left still counts each byte read.
        if (body.size() < 4096) body.append(buffer.data(), static_cast<std::size_t>(n));
        left -= n;
      }
    }
    std::string file;
    std::string encoding;
    if (target.rfind("/core/downloadfile", 0) == 0 || target.rfind("/files/", 0) == 0) {
      file = dir + "/" +
             (target.rfind("/files/", 0) == 0 ? target.substr(7) : queryValue(target, "filename"));
    } else if (target.rfind("/core/getfilelist", 0) == 0) {
      // The compressed listing needs both the "gz" path, which the list mode sends for gzip, and a
      // client that accepts gzip. The .gz file is sent as stored, so no compression happens during
      // the run.
      const bool gz = body.find("path=gz") != std::string::npos &&
                      headerValue(head, "accept-encoding").find("gzip") != std::string::npos;
      file = dir + (gz ? "/listing.xml.gz" : "/listing.xml");
      if (gz) encoding = "Content-Encoding: gzip\r\n";
    } else if (target.rfind("/upload", 0) == 0) {
      // Sent only after the whole body has been read, so an upload's measured time includes its
      // delivery. The length of 9 matches "Succeeded".
      if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nSucceeded")) break;
      continue;
    }
    // A target that matched no route leaves file empty and gets the same 404 as a file that cannot
    // be opened; the connection then goes on to the next request.
    const int in = file.empty() ? -1 : ::open(file.c_str(), O_RDONLY);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0) {
      if (in >= 0) ::close(in);
      if (!sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) break;
      continue;
    }
    bool ok =
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + encoding +
                        "Content-Length: " + std::to_string(st.st_size) + "\r\n\r\n");
    off_t offset = 0;
    while (ok && offset < st.st_size) {
      // sendfile advances offset itself and may send less than asked. A return of zero, as when
      // the file has shrunk, also counts as failure: the promised Content-Length can no longer be
      // met, so the connection is closed.
      if (::sendfile(fd, in, &offset, static_cast<std::size_t>(st.st_size - offset)) <= 0)
        ok = false;
    }
    ::close(in);
    if (!ok) break;
  }
  ::close(fd);
}

int serve(const std::string& dir, const std::string& portFile) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0) {
    std::perror("bind");
    return 1;
  }
  // sin_port was left at zero, so the kernel chose a free port; getsockname reads it back.
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // Written only after listen has succeeded, so a client that reads the port can connect at once.
  // The temporary stream closes, and so flushes, at the end of the statement.
  std::ofstream(portFile) << ntohs(addr.sin_port) << "\n";
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    // The thread gets its own copy of dir. It is detached because the accept loop never ends to
    // join it.
    std::thread(serveConnection, fd, dir).detach();
  }
}

Harbex::HXConnector connector(const std::string& url) {
  auto map = std::make_shared<Harbex::ConfigMap>(Harbex::ConfigMap{{"url", url}});
  return Harbex::HXConnector(Harbex::ConnectorConfig{
      .configMaps = {map}, .clientName = "HxBench", .cookies = {Poco::Net::HTTPCookie("s", "1")}});
}

// CPU time (user and system) the process has used so far, in seconds.
double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The transfer runs while the caller evaluates the first argument, so it is finished before the
// clocks are read here. message is a reference and therefore shows the text the transfer put
// there, whatever the order in which the arguments were evaluated.
int report(bool ok, std::chrono::steady_clock::time_point start, double cpuStart,
           const std::string& message) {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuSeconds() - cpuStart;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  if (!ok) {
    std::cout << "failed: " << message << "\n";
    return 1;
  }
  std::cout << "seconds=" << s << " maxrss_kb=" << usage.ru_maxrss << " cpu_seconds=" << cpu
            << "\n";
  return 0;
}

// Inherits callbacks with empty bodies, so the parse run measures the parser and not any handling
// of entries.
class Nothing : public Poco::XML::DefaultHandler {};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 3 && a[0] == "serve") return serve(a[1], a[2]);
  if (a.size() >= 3 && a[0] == "listing") {
    std::ofstream out(a[1]);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><entries><meta><total>" << a[2]
        << "</total></meta>";
    for (long i = 0; i < std::stol(a[2]); ++i) {
      // Entry 205 becomes document-205.pdf with size 1205 in folder 5; the folders repeat after
      // 100 entries.
      out << "<entry><type>file</type><name>document-" << i << ".pdf</name><ext>pdf</ext><size>"
          << 1000 + i << "</size><modified>2024-03-05 14:07:09</modified><path>/shared/folder "
          << i % 100 << "</path><favoritelistid>0</favoritelistid></entry>";
    }
    out << "</entries>";
    return 0;
  }
  // Both starting points are taken before the connector or parser is built, so setup counts
  // towards the figures, while process startup does not.
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = cpuSeconds();
  std::string message;
  if (a.size() >= 4 && a[0] == "download") {
    // The optional rate goes to the shared limiter before the transfer starts.
    if (a.size() >= 5) Harbex::BandwidthLimiter::instance().initBWLimiter(1, -1, std::stoll(a[4]));
    auto c = connector(a[1]);
    return report(c.downloadFile("/bench", a[2], a[3], message), start, cpuStart, message);
  }
  if (a.size() >= 3 && a[0] == "upload") {
    auto c = connector(a[1]);
    return report(c.uploadFile("/bench", a[2], message, "bench"), start, cpuStart, message);
  }
  if (a.size() >= 3 && a[0] == "list") {
    auto c = connector(a[1]);
    Harbex::RecordList records, metas;
    const bool ok =
        c.getFileList(a[2] == "gzip" ? "gz" : "plain", records, metas, message, 0, false, false);
    // An empty listing counts as a failure, so a run that fetched no entries does not print a
    // time.
    return report(ok && !records.empty(), start, cpuStart, message);
  }
  if (a.size() >= 2 && a[0] == "parse") {
    std::ifstream in(a[1], std::ios::binary);
    Poco::XML::SAXParser parser;
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    Nothing handler;
    parser.setContentHandler(&handler);
    Poco::XML::InputSource source(in);
    parser.parse(&source);
    // Reached only when parse returned without throwing, hence the fixed true. The file is read
    // through the stream during the parse, so reading is part of the time.
    return report(true, start, cpuStart, "");
  }
  std::cerr << "usage: see the head of transfer_bench_main.cpp\n";
  return 0;
}
