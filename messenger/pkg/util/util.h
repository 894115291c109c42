// messenger/pkg/util/util.h: the token and certificate generators of `messenger util`, and the
// token and address checks shared by the gRPC and HTTP servers.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "pkg/errors/error.h"

namespace hx::messenger::util {

// 64 lower-case hexadecimal digits of 32 bytes from the system's cryptographic random source.
hx::Result<std::string> GenerateToken();

// `util token`: prints "Bearer <token>" on `out`. Returns the exit code: 0, or 1 when the random
// source failed (then "Error generating API secret: <reason>" goes to `err`).
int RunToken(std::ostream& out, std::ostream& err);

// Options of `util certificate`, as texts the way the command line gives them.
struct CertificateOptions {
  std::string organization;
  std::string host;
  std::string start_date;          // "Jan 1 15:04:05 2011", UTC; empty: now
  std::string duration = "525600";  // minutes
  std::string ca = "0";
  std::string rsa_bits = "2048";
  std::string ecdsa_curve;  // P224, P256, P384, P521
  std::string ed25519 = "0";
  std::string output;  // a prefix: "certs/" writes certs/cert.pem and certs/key.pem
};

// Writes <output>cert.pem and <output>key.pem; progress lines ("wrote cert.pem") go to `log`
// with a date and time prefix. On failure returns the error whose text is the message to print.
hx::Status GenerateCertificates(const CertificateOptions& options, std::ostream& log);

// Token check: an empty configured token matches nothing ("invalid token"); a received token
// shorter than 64 bytes is "invalid token format"; otherwise a constant-time compare.
hx::Status ValidateToken(const std::string& received, const std::string& configured);

// Address check: passes only when `allowlist` maps exactly `address` to true.
hx::Status ValidateIP(const std::string& address, const std::map<std::string, bool>& allowlist);

// Integer and boolean texts as the command line's text options carry them: integers in any base
// prefix form (0x, 0o, 0b, leading 0), booleans 1/t/T/TRUE/true/True and 0/f/F/FALSE/false/False.
// Text that does not parse gives 0 or false.
long long ParseIntLenient(const std::string& text);
bool ParseBoolLenient(const std::string& text);

// "YYYY/MM/DD HH:MM:SS " in local time, the prefix of messages on standard error.
std::string DateTimePrefix();

}  // namespace hx::messenger::util
