#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <locale>
#include <memory>
#include <sstream>

#include "messenger/pkg/util/util.h"
#include "pkg/compat/compat.h"
#ifdef _WIN32
#include "os/file_security.h"
#endif

namespace hx::messenger::util {
namespace {

template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

hx::Error Failed(const std::string& what, const std::string& why) {
  return hx::Error(hx::kUnknown, what + ": " + why);
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Every comma-separated part, unchanged, as an IP address when it parses as one, else a DNS name.
bool AddSubjectAltNames(X509* cert, const std::string& hosts) {
  NamesPtr names(sk_GENERAL_NAME_new_null());
  size_t start = 0;
  while (true) {
    size_t comma = hosts.find(',', start);
    std::string part = hosts.substr(start, comma == std::string::npos ? comma : comma - start);
    unsigned char addr[16];
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (inet_pton(AF_INET, part.c_str(), addr) == 1 || inet_pton(AF_INET6, part.c_str(), addr) == 1) {
      int len = part.find(':') == std::string::npos ? 4 : 16;
      ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(ip, addr, len);
      GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      ASN1_STRING_set(dns, part.data(), static_cast<int>(part.size()));
      GENERAL_NAME_set0_value(name, GEN_DNS, dns);
    }
    sk_GENERAL_NAME_push(names.get(), name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

hx::Status WritePem(const std::string& path, mode_t mode, const char* name,
                    const std::function<bool(BIO*)>& write) {
  int fd =
      hx::compat::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | hx::compat::kOpenPrivate, mode);
  if (fd < 0) {
    return hx::Fail(Failed(std::string("Failed to open ") + name + " for writing",
                           std::strerror(errno)));
  }
#ifdef _WIN32
  // Windows keeps no mode bits: a file of the owner's alone gets the owner-only access list,
  // before anything is written to it.
  if ((mode & 077) == 0) {
    hx::os::FileSecurity& security = hx::os::DefaultFileSecurity();
    auto list = security.OwnerOnly();
    hx::Status made = list ? security.ReplaceAccessList(path, *list)
                           : hx::Status(std::unexpected(list.error()));
    if (!made) {
      ::close(fd);
      return hx::Fail(Failed(std::string("Failed to protect ") + name, made.error().message()));
    }
  }
#endif
  BioPtr mem(BIO_new(BIO_s_mem()));
  if (!write(mem.get())) {
    ::close(fd);
    return hx::Fail(Failed(std::string(name) == "key.pem" ? "Unable to marshal private key"
                                                          : "Failed to write data to cert.pem",
                           OpenSslError()));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(mem.get(), &data);
  for (long off = 0; off < len;) {
    ssize_t n = ::write(fd, data + off, static_cast<size_t>(len - off));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return hx::Fail(Failed(std::string("Failed to write data to ") + name, std::strerror(err)));
    }
    off += n;
  }
  if (::close(fd) != 0) {
    return hx::Fail(Failed(std::string("Error closing ") + name, std::strerror(errno)));
  }
  return {};
}

}  // namespace

long long ParseIntLenient(const std::string& text) {
  std::string s;
  for (char c : text)
    if (c != '_') s.push_back(c);
  if (s.empty()) return 0;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  if (s.size() - i > 1 && s[i] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 1])));
    if (p == 'x') base = 16, i += 2;
    else if (p == 'o') base = 8, i += 2;
    else if (p == 'b') base = 2, i += 2;
    else base = 8, i += 1;
  }
  if (i >= s.size()) return 0;
  unsigned long long v = 0;
  for (; i < s.size(); ++i) {
    int d;
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else return 0;
    if (d >= base) return 0;
    if (v > (static_cast<unsigned long long>(INT64_MAX) + 1 - d) / base) return 0;
    v = v * base + d;
  }
  if (!neg && v > static_cast<unsigned long long>(INT64_MAX)) return 0;
  return neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
}

bool ParseBoolLenient(const std::string& t) {
  return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
}

hx::Status GenerateCertificates(const CertificateOptions& o, std::ostream& log) {
  if (o.host.empty()) return hx::Fail("Missing required --host parameter");

  PKeyPtr key;
  const EVP_MD* md = EVP_sha256();
  bool rsa = false;
  if (!o.ecdsa_curve.empty()) {
    const char* group = nullptr;
    if (o.ecdsa_curve == "P224") group = "P-224";
    else if (o.ecdsa_curve == "P256") group = "P-256";
    else if (o.ecdsa_curve == "P384") group = "P-384", md = EVP_sha384();
    else if (o.ecdsa_curve == "P521") group = "P-521", md = EVP_sha512();
    else return hx::Fail("Unrecognized elliptic curve: \"" + o.ecdsa_curve + "\"");
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group));
  } else if (ParseBoolLenient(o.ed25519)) {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    md = nullptr;
  } else {
    rsa = true;
    long long bits = ParseIntLenient(o.rsa_bits);
    if (bits <= 0 || bits > 16384) {
      return hx::Fail(Failed("Failed to generate private key",
                             "invalid RSA key size " + std::to_string(bits)));
    }
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  }
  if (!key) return hx::Fail(Failed("Failed to generate private key", OpenSslError()));

  std::time_t start = std::time(nullptr);
  if (!o.start_date.empty()) {
    std::tm tm{};
    std::istringstream in(o.start_date);
    in.imbue(std::locale::classic());
    in >> std::get_time(&tm, "%b %d %H:%M:%S %Y");
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) {
      return hx::Fail(Failed("Failed to parse creation date",
                             "cannot parse \"" + o.start_date + "\" as \"Jan 2 15:04:05 2006\""));
    }
    start = hx::compat::UtcSeconds(tm);
  }
  long long minutes = ParseIntLenient(o.duration);

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return hx::Fail(Failed("Failed to generate serial number", OpenSslError()));
  }
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));

  X509Ptr cert(X509_new());
  bool ca = ParseBoolLenient(o.ca);
  std::string usage = "critical,digitalSignature";
  if (rsa) usage += ",keyEncipherment";
  if (ca) usage += ",keyCertSign";
  bool ok = X509_set_version(cert.get(), 2) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            ASN1_TIME_adj(X509_getm_notBefore(cert.get()), start, 0, 0) != nullptr &&
            ASN1_TIME_adj(X509_getm_notAfter(cert.get()), start, 0, minutes * 60) != nullptr;
  X509_NAME* subject = X509_get_subject_name(cert.get());
  ok = ok &&
       X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(o.organization.c_str()),
                                  -1, -1, 0) == 1 &&
       X509_set_issuer_name(cert.get(), subject) == 1 &&
       X509_set_pubkey(cert.get(), key.get()) == 1 &&
       AddExtension(cert.get(), NID_key_usage, usage.c_str()) &&
       AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
       AddExtension(cert.get(), NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
       AddSubjectAltNames(cert.get(), o.host) && X509_sign(cert.get(), key.get(), md) > 0;
  if (!ok) return hx::Fail(Failed("Failed to create certificate", OpenSslError()));

  std::string folder = ".";
#ifdef _WIN32
  constexpr const char* kSeparators = "/\\";
#else
  constexpr const char* kSeparators = "/";
#endif
  if (auto slash = o.output.find_last_of(kSeparators); slash != std::string::npos) {
    folder = slash == 0 ? o.output.substr(0, 1) : o.output.substr(0, slash);
  }
  std::error_code ec;
  std::filesystem::create_directories(hx::compat::Utf8Path(folder), ec);
  if (ec) return hx::Fail(Failed("Failed to create output directory", ec.message()));
#ifndef _WIN32
  if (!folder.empty() && folder != ".") ::chmod(folder.c_str(), 0755);
#endif

  auto wrote = WritePem(o.output + "cert.pem", 0644, "cert.pem",
                        [&](BIO* b) { return PEM_write_bio_X509(b, cert.get()) == 1; });
  if (!wrote) return wrote;
  log << DateTimePrefix() << "wrote cert.pem\n";
  wrote = WritePem(o.output + "key.pem", 0600, "key.pem", [&](BIO* b) {
    return PEM_write_bio_PKCS8PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  if (!wrote) return wrote;
  log << DateTimePrefix() << "wrote key.pem\n";
  return {};
}

}  // namespace hx::messenger::util
