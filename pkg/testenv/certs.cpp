/*
 * Makes throwaway TLS certificates for tests with OpenSSL: a main CA, an unrelated second CA, and
 * leaf certificates, some good and some that should fail one check. TestCerts::Make creates the
 * CAs first, because their keys sign leaves, then runs a table of leaves through NewKey, NewCert
 * and a step that writes PEM files and stores their paths in the result. TestFolder separately
 * gives a test a temporary folder, emptied at the start and removed at the end.
 */
#include "pkg/testenv/certs.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <system_error>

namespace hx::testenv {
namespace {

namespace fs = std::filesystem;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

constexpr long kDay = 24 * 60 * 60;

bool IsIp(const std::string& name) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, name.c_str(), buf) == 1 || ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// A fresh P-256 key: quick to make and taken by every TLS stack the tests meet.
Key NewKey() { return Key(EVP_EC_gen("P-256")); }

// Builds one extension from OpenSSL's configuration text; the context lets that text refer to the
// subject's key and the issuer's identifier.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext adds a copy, so ext is freed here whether or not that worked.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The defaults describe a server certificate valid from a day ago, which leaves room for clocks
// that differ, to a day ahead.
struct Spec {
  std::string common_name = {};
  std::vector<std::string> names = {};  // subject alternative names; none for a CA or a client
  bool ca = false;
  bool client = false;
  long not_before = -kDay;  // seconds from now
  long not_after = kDay;
};

// A certificate for `key` as `spec` says, signed by `issuer_key` (with `issuer` as the issuer;
// null issuer: self-signed).
Cert NewCert(const Spec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  // Shared by the whole process so that serials differ within it: in process 42 the first two are
  // 42001 and 42002.
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // Versions count from zero, so 2 means v3, the version that can carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial.fetch_add(1) + ::getpid() * 1000L);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Harbex test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                             -1, 0);
  // The subject must be complete by now: a self-signed certificate copies its own name as the
  // issuer.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  // The order matters: the first identifier is a hash of the public key set above, and a
  // self-signed certificate then reads its authority identifier from the one just added.
  bool ok = AddExt(cert.get(), signer, NID_subject_key_identifier, "hash") &&
            AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (spec.ca) {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         AddExt(cert.get(), signer, NID_ext_key_usage, spec.client ? "clientAuth" : "serverAuth");
  }
  if (!spec.names.empty()) {
    std::string san;
    for (const auto& n : spec.names) {
      if (!san.empty()) san += ",";
      san += (IsIp(n) ? "IP:" : "DNS:") + n;
    }
    ok = ok && AddExt(cert.get(), signer, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers everything set before.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Writes the certificate if there is one, else the key, unencrypted; a pair therefore takes two
// calls.
bool WritePem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.string().c_str(), "w"));
  if (!bio) return false;
  if (cert != nullptr) return PEM_write_bio_X509(bio.get(), cert) == 1;
  return PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

TestFolder::TestFolder(const std::string& tag) {
  std::string test = "outside-test";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    test = std::string(info->test_suite_name()) + "." + info->name();
  }
  // Parameterised tests have "/" in their names, which would make nested folders: "A/B.C/0"
  // becomes "A_B.C_0".
  for (char& c : test) {
    if (c == '/' || c == ' ') c = '_';
  }
  // Two folders with the same tag in one test share this path, and the second empties the first,
  // so their tags must differ.
  path_ = fs::temp_directory_path() /
          ("hx-" + tag + "-" + test + "-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(path_, ec);
  fs::create_directories(path_);
}

TestFolder::~TestFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::expected<TestCerts, std::string> TestCerts::Make(const fs::path& dir,
                                                       const std::vector<std::string>& names) {
  // names[0] becomes a common name below, so the list cannot be empty.
  if (names.empty()) return std::unexpected("no server names asked");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("create " + dir.string() + ": " + ec.message());

  TestCerts out;
  // Writes one certificate and its key as <stem>.pem and <stem>.key.
  auto write = [&](const std::string& stem, X509* cert, EVP_PKEY* key,
                   CertFiles& files) -> bool {
    files = {(dir / (stem + ".pem")).string(), (dir / (stem + ".key")).string()};
    return cert != nullptr && WritePem(files.cert, cert, nullptr) &&
           WritePem(files.key, nullptr, key);
  };

  Key ca_key = NewKey(), other_ca_key = NewKey();
  if (!ca_key || !other_ca_key) return std::unexpected("make a key");
  Cert ca = NewCert({.common_name = "hx-test-ca", .ca = true}, ca_key.get(), nullptr, ca_key.get());
  Cert other_ca = NewCert({.common_name = "hx-other-test-ca", .ca = true}, other_ca_key.get(),
                          nullptr, other_ca_key.get());
  // A CA that NewCert could not make is caught here as null; further on, a null issuer would mean
  // self-signed.
  if (!write("ca", ca.get(), ca_key.get(), out.ca) ||
      !write("other-ca", other_ca.get(), other_ca_key.get(), out.other_ca)) {
    return std::unexpected("make the CAs in " + dir.string());
  }

  struct Leaf {
    const char* stem;
    Spec spec;
    X509* issuer;  // null: self-signed
    EVP_PKEY* issuer_key;
    CertFiles* files;
  };
  // Each bad leaf departs from the server one in a single respect, so a refusal can be tied to it:
  // the issuer, the host or the dates. The expired one was valid from 172800 to 86400 seconds ago.
  const Leaf leaves[] = {
      {"server", {.common_name = names[0], .names = names}, ca.get(), ca_key.get(), &out.server},
      {"client", {.common_name = "hx-test-client", .client = true}, ca.get(), ca_key.get(),
       &out.client},
      {"self-signed", {.common_name = names[0], .names = names}, nullptr, nullptr,
       &out.self_signed},
      {"other-signed", {.common_name = names[0], .names = names}, other_ca.get(),
       other_ca_key.get(), &out.other_signed},
      {"wrong-host", {.common_name = kOtherHost, .names = {kOtherHost}}, ca.get(), ca_key.get(),
       &out.wrong_host},
      {"expired",
       {.common_name = names[0], .names = names, .not_before = -2 * kDay, .not_after = -kDay},
       ca.get(), ca_key.get(), &out.expired},
  };
  for (const auto& leaf : leaves) {
    Key key = NewKey();
    if (!key) return std::unexpected("make a key");
    // The self-signed row names no issuer key, because its own key is made only here.
    Cert cert = NewCert(leaf.spec, key.get(), leaf.issuer,
                        leaf.issuer_key != nullptr ? leaf.issuer_key : key.get());
    if (!write(leaf.stem, cert.get(), key.get(), *leaf.files)) {
      return std::unexpected(std::string("make the ") + leaf.stem + " certificate in " +
                             dir.string());
    }
  }
  return out;
}

}  // namespace hx::testenv
