/*
 * Reads validity, common name and DNS names with OpenSSL and copies them into plain values that
 * outlive the certificate. ParseFirstPEMCert builds a certificate from the first PEM block and
 * passes it to CertFactsOf, which also takes one the caller holds and leaves ownership there. An
 * unreadable validity fails the whole read, while a missing name leaves its field empty.
 */
#include "crypto/x509.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace zorvik::crypto {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::optional<Time> asn1_time(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // The broken-down time is UTC, hence timegm; mktime would apply the local zone.
  return Time::from_unix_micros(int64_t(timegm(&tm)) * 1000000);
}

std::string common_name(const X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  const int at = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (at < 0) return {};
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* utf8 = nullptr;
  // On success OpenSSL allocates the UTF-8 text, which has to be freed here; a negative length
  // means there is nothing to free.
  const int n = s ? ASN1_STRING_to_UTF8(&utf8, s) : -1;
  if (n < 0) return {};
  std::string out(reinterpret_cast<const char*>(utf8), size_t(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

std::optional<CertFacts> CertFactsOf(const X509* cert) {
  if (!cert) return std::nullopt;
  auto nb = asn1_time(X509_get0_notBefore(cert));
  auto na = asn1_time(X509_get0_notAfter(cert));
  if (!nb || !na) return std::nullopt;
  CertFacts out{.not_before = *nb, .not_after = *na, .common_name = common_name(cert)};
  // Null when the extension is absent or cannot be decoded; the loop then does nothing and the
  // free accepts null.
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type != GEN_DNS) continue;
    const auto* s = g->d.dNSName;
    out.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                               size_t(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

Result<CertFacts> ParseFirstPEMCert(std::string_view pem) {
  std::unique_ptr<BIO, BIOFree> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  if (!bio) return fail("parse cert: out of memory");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // A failed read leaves an entry in the thread's error queue, which a later OpenSSL caller
    // could take for its own.
    ERR_clear_error();
    return fail("no PEM block in cert");
  }
  // d2i_X509 moves the pointer it is given past what it read, so it gets a copy and data still
  // points at the start for the free.
  const unsigned char* p = data;
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!cert) {
    const char* why = ERR_reason_error_string(ERR_get_error());
    ERR_clear_error();
    return fail(std::string("parse cert: ") + (why ? why : "invalid certificate"));
  }
  auto facts = CertFactsOf(cert.get());
  if (!facts) return fail("parse cert: unreadable validity");
  return *facts;
}

}  // namespace zorvik::crypto
