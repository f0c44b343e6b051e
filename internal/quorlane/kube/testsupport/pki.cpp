/*
 * Builds P-256 keys and X.509 certificates with OpenSSL and returns both as PEM text. The public
 * functions only choose arguments for `make`, which self-signs when it gets no CA and otherwise
 * parses the CA's pair back from PEM to sign with it. Names and public key are set before the
 * extensions that draw on them, and signing comes last because the signature covers all the rest.
 * Calls share nothing but the serial counter.
 */
#include "internal/quorlane/kube/testsupport/pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace vl::kube::testing {
namespace {

// One deleter with an overload per OpenSSL type, so unique_ptr frees each on every path,
// exceptions included.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};

std::unique_ptr<EVP_PKEY, Free> newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("key generation failed");
  return std::unique_ptr<EVP_PKEY, Free>(k);
}

std::string pemOf(X509* x) {
  std::unique_ptr<BIO, Free> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before `b` frees it.
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string pemOf(EVP_PKEY* k) {
  std::unique_ptr<BIO, Free> b(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted.
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The context gives OpenSSL the issuer and subject certificates; "hash", for one, is computed from
// the subject's public key. X509_add_ext stores a copy, so the extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

KeyPair make(const std::string& cn, const KeyPair* ca, bool is_ca, bool server,
             const std::vector<std::string>& ips) {
  // Certificates from one issuer need distinct serials; the atomic keeps them distinct across
  // threads.
  static std::atomic<long> serial{1000};
  auto key = newKey();
  std::unique_ptr<X509, Free> cert(X509_new());
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Starting an hour in the past tolerates clocks that disagree slightly; the end lies seven days
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  std::unique_ptr<X509, Free> ca_cert;
  std::unique_ptr<EVP_PKEY, Free> ca_key;
  if (ca) {
    std::unique_ptr<BIO, Free> cb(BIO_new_mem_buf(ca->cert_pem.data(), -1));
    ca_cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<BIO, Free> kb(BIO_new_mem_buf(ca->key_pem.data(), -1));
    ca_key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  } else {
    X509_set_issuer_name(cert.get(), name);
  }
  // A self-signed certificate is its own issuer.
  X509* issuer = ca ? ca_cert.get() : cert.get();
  if (is_ca) {
    addExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(cert.get(), issuer, NID_subject_key_identifier, "hash");
  } else {
    addExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    // Each leaf gets a single role, so a server certificate does not pass as a client's, nor the
    // reverse.
    addExt(cert.get(), issuer, NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
    if (server) {
      std::string san = "DNS:localhost";
      for (const auto& ip : ips) san += ",IP:" + ip;
      addExt(cert.get(), issuer, NID_subject_alt_name, san.c_str());
    }
  }
  X509_sign(cert.get(), ca ? ca_key.get() : key.get(), EVP_sha256());
  return KeyPair{pemOf(cert.get()), pemOf(key.get())};
}

}  // namespace

KeyPair MakeCA(const std::string& common_name) {
  return make(common_name, nullptr, true, false, {});
}

KeyPair IssueServer(const KeyPair& ca, const std::vector<std::string>& ip_sans) {
  // The common name is fixed; clients match the host against the alternative names.
  return make("kube-apiserver", &ca, false, true, ip_sans);
}

KeyPair IssueClient(const KeyPair& ca, const std::string& common_name) {
  return make(common_name, &ca, false, false, {});
}

}  // namespace vl::kube::testing
