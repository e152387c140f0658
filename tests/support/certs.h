#pragma once
// Self-signed X.509 certificates made on the spot, for code that reads
// certificate files: chosen common name, DNS names and validity.

#include <string>
#include <vector>

#include "base/time.h"

namespace zorvik::testing {

struct CertRequest {
  std::string common_name;
  std::vector<std::string> dns_names;  // in this order
  Time not_before;
  Time not_after;
};

// The certificate as one PEM block (a P-256 key, thrown away).
std::string SelfSignedPEM(const CertRequest& wanted);

}  // namespace zorvik::testing
