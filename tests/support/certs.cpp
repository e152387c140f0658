/*
 * Turns a certificate request into self-signed PEM text by writing the DNS names as a
 * subjectAltName string for Credentials.
 */
#include "support/certs.h"

#include "support/loopback.h"

namespace zorvik::testing {

std::string SelfSignedPEM(const CertRequest& wanted) {
  std::string san;
  // Names a.example and b.example give "DNS:a.example,DNS:b.example"; with no names the string
  // stays empty.
  for (const auto& n : wanted.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  return Credentials(wanted.common_name, san,
                     Credentials::Validity{wanted.not_before, wanted.not_after})
      .certificate_pem();
}

}  // namespace zorvik::testing
