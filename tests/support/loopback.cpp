#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace zorvik::testing {

int listen_loopback(const std::string& address, uint16_t& port, std::string_view who) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // The port in addr is still 0, so bind lets the kernel pick a free one, which getsockname reads
  // back below.
  if (fd < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string(who) + ": cannot listen on " + address);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

Credentials::Credentials(std::string_view common_name, std::string_view alt_names,
                         std::optional<Validity> validity) {
  key = EVP_EC_gen("P-256");
  cert = X509_new();
  if (!key || !cert) throw std::runtime_error("stand-in: key generation failed");
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  if (validity) {
    ASN1_TIME_set(X509_getm_notBefore(cert), time_t(validity->not_before.unix_seconds()));
    ASN1_TIME_set(X509_getm_notAfter(cert), time_t(validity->not_after.unix_seconds()));
  } else {
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24L * 3600);
  }
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  const std::string cn(common_name);
  if (!cn.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer equals subject, as in any self-signed certificate; the name is copied, so the CN must
  // be in it by now.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  if (const std::string alt(alt_names); !alt.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, alt.c_str());
    if (!ext) throw std::runtime_error("stand-in: bad certificate names");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after the last field is set, as the signature would not cover a later change;
  // the fingerprint below includes the signature and so must follow.
  if (X509_sign(cert, key, EVP_sha256()) == 0) {
    throw std::runtime_error("stand-in: certificate signing failed");
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned i = 0; i < n; ++i) {
    fingerprint.push_back(kDigits[md[i] >> 4]);
    fingerprint.push_back(kDigits[md[i] & 15]);
  }
}

Credentials::~Credentials() {
  X509_free(cert);
  EVP_PKEY_free(key);
}

std::string Credentials::certificate_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's buffer, so it is copied before the BIO is freed.
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}

// The context takes its own references to the certificate and key, so it may outlive this object;
// the caller frees it.
SSL_CTX* Credentials::server_context() const {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("stand-in: no TLS context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("stand-in: cannot load the certificate");
  }
  return ctx;
}

TrustFile::TrustFile(const std::string& pem) {
  // A writable array, as mkstemp replaces the X's in place with the name it made.
  char tmpl[] = "/tmp/zorvik-stand-in-ca-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return;
  (void)!::write(fd, pem.data(), pem.size());
  ::close(fd);
  path = tmpl;
}

TrustFile::~TrustFile() {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace zorvik::testing
