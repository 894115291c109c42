/*
 * Generates certificate sets with TestCerts::Make and has OpenSSL judge them as a TLS peer would.
 * ReadCert loads the PEM files for both helpers: Verify builds a fresh one-root trust store per
 * call and returns the verdict code, and KeyMatches ties each certificate to its key. The first
 * test runs a table of root, leaf, host and purpose through Verify and then checks that the folder
 * is gone; the second covers names the caller picks and calls that must fail.
 */
#include "pkg/testenv/certs.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace hx::testenv {
namespace {

// Returns null when the file can't be opened or holds no PEM certificate. The caller owns the
// result and releases it with X509_free.
X509* ReadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return c;
}

// The OpenSSL verdict on `leaf` against `ca` as the only trusted root, for a peer that expects
// `host` (a DNS name or an IP address; empty: no name check) and the given purpose.
int Verify(const std::string& ca, const std::string& leaf, const std::string& host,
           int purpose = X509_PURPOSE_SSL_SERVER) {
  std::unique_ptr<X509, decltype(&X509_free)> root(ReadCert(ca), X509_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(ReadCert(leaf), X509_free);
  // -1 differs from X509_V_OK and from the error codes the tests expect, so an unreadable file
  // can't pass for a verdict.
  if (!root || !cert) return -1;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // The store takes its own reference, so `root` still frees its own.
  X509_STORE_add_cert(store.get(), root.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                       X509_STORE_CTX_free);
  // The null means no intermediates are supplied: the leaf's issuer must be the root in the store.
  // `ctx` is declared last and so destroyed first, before the store and certificate it points to.
  X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, purpose);
  if (!host.empty()) {
    if (host.find_first_not_of("0123456789.") == std::string::npos) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
  }
  if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
  return X509_STORE_CTX_get_error(ctx.get());
}

bool KeyMatches(const CertFiles& files) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(ReadCert(files.cert), X509_free);
  FILE* f = std::fopen(files.key.c_str(), "r");
  if (!cert || f == nullptr) return false;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  // Compares the certificate's public key with the one belonging to the private key.
  const bool ok = key != nullptr && X509_check_private_key(cert.get(), key) == 1;
  EVP_PKEY_free(key);
  return ok;
}

TEST(TestCertsTest, EachKindIsTakenOrRefusedForItsReason) {
  // Declared outside the block so that the path can still be checked once the folder's destructor
  // has run.
  std::filesystem::path where;
  {
    TestFolder dir("certs");
    where = dir.path();
    EXPECT_NE(where.string().find("TestCertsTest.EachKindIsTakenOrRefusedForItsReason"),
              std::string::npos);
    auto certs = TestCerts::Make(dir.path());
    ASSERT_TRUE(certs) << certs.error();

    for (const CertFiles* f : {&certs->ca, &certs->server, &certs->client, &certs->self_signed,
                               &certs->other_ca, &certs->other_signed, &certs->wrong_host,
                               &certs->expired}) {
      EXPECT_TRUE(KeyMatches(*f)) << f->cert;
      EXPECT_EQ(std::filesystem::path(f->cert).parent_path(), dir.path());
    }

    // `ca` and `leaf` refer to strings inside `certs`, which must outlive the table. Rows come in
    // pairs where a refusal could have several causes: other_signed fails under the first CA but
    // passes once other_ca is the root, so the refusal is about trust and not a defect of the
    // leaf.
    const struct {
      const char* what;
      const std::string& ca;
      const std::string& leaf;
      std::string host;
      int purpose;
      int want;
    } cases[] = {
        {"server by name", certs->ca.cert, certs->server.cert, "localhost",
         X509_PURPOSE_SSL_SERVER, X509_V_OK},
        {"server by address", certs->ca.cert, certs->server.cert, "127.0.0.1",
         X509_PURPOSE_SSL_SERVER, X509_V_OK},
        {"server, another address", certs->ca.cert, certs->server.cert, "127.0.0.2",
         X509_PURPOSE_SSL_SERVER, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"client", certs->ca.cert, certs->client.cert, "", X509_PURPOSE_SSL_CLIENT, X509_V_OK},
        {"client used as a server", certs->ca.cert, certs->client.cert, "",
         X509_PURPOSE_SSL_SERVER, X509_V_ERR_INVALID_PURPOSE},
        {"self-signed", certs->ca.cert, certs->self_signed.cert, "localhost",
         X509_PURPOSE_SSL_SERVER, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"other CA", certs->ca.cert, certs->other_signed.cert, "localhost",
         X509_PURPOSE_SSL_SERVER, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"other CA trusted", certs->other_ca.cert, certs->other_signed.cert, "localhost",
         X509_PURPOSE_SSL_SERVER, X509_V_OK},
        {"wrong host", certs->ca.cert, certs->wrong_host.cert, "localhost",
         X509_PURPOSE_SSL_SERVER, X509_V_ERR_HOSTNAME_MISMATCH},
        {"wrong host, its own name", certs->ca.cert, certs->wrong_host.cert,
         TestCerts::kOtherHost, X509_PURPOSE_SSL_SERVER, X509_V_OK},
        {"expired", certs->ca.cert, certs->expired.cert, "localhost", X509_PURPOSE_SSL_SERVER,
         X509_V_ERR_CERT_HAS_EXPIRED},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(Verify(c.ca, c.leaf, c.host, c.purpose), c.want) << c.what;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(where));  // nothing is left behind
}

TEST(TestCertsTest, AskedNamesAndFailures) {
  TestFolder dir("certs");
  // "sub" does not exist yet, so Make has to create it.
  auto certs = TestCerts::Make(dir.path() / "sub", {"node.test", "10.1.2.3"});
  ASSERT_TRUE(certs) << certs.error();
  EXPECT_EQ(Verify(certs->ca.cert, certs->server.cert, "node.test"), X509_V_OK);
  EXPECT_EQ(Verify(certs->ca.cert, certs->server.cert, "10.1.2.3"), X509_V_OK);
  // Asked names replace the default ones, so "localhost" no longer matches.
  EXPECT_EQ(Verify(certs->ca.cert, certs->server.cert, "localhost"), X509_V_ERR_HOSTNAME_MISMATCH);

  EXPECT_FALSE(TestCerts::Make(dir.path(), {}));
  // Directories can't be created under /proc, even by root; the error has to name the path.
  auto blocked = TestCerts::Make("/proc/hx-no-such-place");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("/proc/hx-no-such-place"), std::string::npos);
}

}  // namespace
}  // namespace hx::testenv
