/*
 * Makes a P-256 key and a self-signed certificate in memory, then takes the certificate's
 * fingerprint as hex text. server_context() loads the pair into a new TLS context as often as it
 * is asked.
 */
#include "support/tls_credentials.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace zorvik::testing {

Credentials::Credentials(std::string_view common_name) {
  key = EVP_EC_gen("P-256");
  cert = X509_new();
  if (!key || !cert) throw std::runtime_error("stand-in: key generation failed");
  // Versions count from zero, so 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago, so a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24L * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  const std::string cn(common_name);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer equals subject, as self-signing requires.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext =
          X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing covers the fields set above, so it comes after them; the digest below includes the
  // signature, so it comes later still.
  if (X509_sign(cert, key, EVP_sha256()) == 0) {
    throw std::runtime_error("stand-in: certificate signing failed");
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned i = 0; i < n; ++i) {
    // High half first: byte 0xAF gives "af", and 32 bytes give 64 digits.
    fingerprint.push_back(kDigits[md[i] >> 4]);
    fingerprint.push_back(kDigits[md[i] & 15]);
  }
}

Credentials::~Credentials() {
  X509_free(cert);
  EVP_PKEY_free(key);
}

SSL_CTX* Credentials::server_context() const {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("stand-in: no TLS context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("stand-in: cannot load the certificate");
  }
  // The caller owns the context and frees it with SSL_CTX_free.
  return ctx;
}

}  // namespace zorvik::testing
