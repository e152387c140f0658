#pragma once
// What the certificate code reads of an X.509 certificate: validity, the
// subject's common name and the DNS names, from PEM text or from a
// certificate OpenSSL handed over (a TLS peer).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

typedef struct x509_st X509;

namespace zorvik::crypto {

struct CertFacts {
  Time not_before;
  Time not_after;
  std::string common_name;  // the subject's, empty when it has none
  std::vector<std::string> dns_names;  // subjectAltName entries in order
};

// The facts of a certificate; nullopt when its validity cannot be read.
std::optional<CertFacts> CertFactsOf(const X509* cert);
// The first PEM block of the text as a certificate (fullchain.pem holds
// the leaf first).
Result<CertFacts> ParseFirstPEMCert(std::string_view pem);

}  // namespace zorvik::crypto
