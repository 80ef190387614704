/*
 * Creates short-lived X.509 certificates and P-256 keys and stores them as PEM files. The
 * constructor makes a self-signed CA and writes its pair to the folder; Issue() reads that pair
 * back for the kinds the CA signs, so both files must stay in place between the calls. Both go
 * through MakeCert, which signs with the subject's own key when no issuer is given. A failure in
 * key generation, an extension, signing or opening a file throws std::runtime_error.
 */
#include "support/TestPki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace kivo::test {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

PKey NewKey() {
  PKey k(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!k) throw std::runtime_error("key generation failed");
  return k;
}

// The context gives OpenSSL the subject and issuer certificates. The value "hash" is computed from
// the subject's public key, so that key must be set before the call. X509_add_ext stores a copy,
// hence the free; -1 appends.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long fromSec,
              long toSec, bool isCa, const char* san) {
  // Shared by all calls in the process, so certificates of one run get different serial numbers;
  // the first is 1001.
  static long serial = 1000;
  Cert c(X509_new(), &X509_free);
  // X.509 versions count from zero: 2 means v3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), fromSec);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), toSec);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1,
                             -1, 0);
  // Without an issuer the certificate is its own signer: the issuer name is copied from its own
  // subject, so the subject must be filled in first.
  X509* signer = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  AddExt(c.get(), signer, NID_subject_key_identifier, "hash");
  if (isCa) {
    AddExt(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(c.get(), signer, NID_basic_constraints, "CA:FALSE");
    AddExt(c.get(), signer, NID_ext_key_usage, "serverAuth");
    // The san argument is read only for server certificates, so the CA call may pass null.
    AddExt(c.get(), signer, NID_subject_alt_name, san);
  }
  if (!X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256()))
    throw std::runtime_error("signing failed");
  return c;
}

void WriteCert(const std::string& path, X509* c) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  PEM_write_X509(f, c);
  std::fclose(f);
}

void WriteKey(const std::string& path, EVP_PKEY* k) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

PKey ReadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) throw std::runtime_error("cannot read " + path);
  PKey k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), &EVP_PKEY_free);
  std::fclose(f);
  return k;
}

Cert ReadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) throw std::runtime_error("cannot read " + path);
  Cert c(PEM_read_X509(f, nullptr, nullptr, nullptr), &X509_free);
  std::fclose(f);
  return c;
}

constexpr long kDay = 24 * 3600;

}  // namespace

TestPki::TestPki(const std::string& folder, const std::string& caName)
    : folder_(folder), caFile_(folder + "/ca.pem"), caKeyFile_(folder + "/ca.key") {
  PKey key = NewKey();
  Cert ca = MakeCert(caName.c_str(), key.get(), nullptr, nullptr, -kDay, 30 * kDay, true, nullptr);
  WriteCert(caFile_, ca.get());
  WriteKey(caKeyFile_, key.get());
}

TestPki::Issued TestPki::Issue(const std::string& name, Kind kind) const {
  Issued out{folder_ + "/" + name + ".pem", folder_ + "/" + name + ".key"};
  PKey key = NewKey();
  const char* san = kind == Kind::kWrongHost ? "DNS:other.invalid" : "IP:127.0.0.1,DNS:localhost";
  // Same names and dates as kValid, so only the missing CA signature sets this kind apart.
  if (kind == Kind::kSelfSigned) {
    Cert c = MakeCert("127.0.0.1", key.get(), nullptr, nullptr, -kDay, 30 * kDay, false, san);
    WriteCert(out.certFile, c.get());
  } else {
    PKey caKey = ReadKey(caKeyFile_);
    Cert ca = ReadCert(caFile_);
    // Offsets in seconds from now: an expired certificate runs from -259200 to -86400, the others
    // from -86400 to 2592000.
    long from = kind == Kind::kExpired ? -3 * kDay : -kDay;
    long to = kind == Kind::kExpired ? -kDay : 30 * kDay;
    Cert c = MakeCert("127.0.0.1", key.get(), ca.get(), caKey.get(), from, to, false, san);
    WriteCert(out.certFile, c.get());
  }
  WriteKey(out.keyFile, key.get());
  return out;
}

}  // namespace kivo::test
