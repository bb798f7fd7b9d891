/*
 * Makes a P-256 key with a self-signed certificate and exports both as PEM, reads PEM back into
 * owning pointers, and turns certificates into SHA-256 fingerprints. Each OpenSSL failure is
 * raised as an exception carrying the oldest queued OpenSSL error. Fingerprints are kept as 64
 * upper-case hex digits: NormalizeFingerprint accepts input with separators in any case, and
 * FormatFingerprint groups the normalized digits by four.
 */
#include "HxTlsIdentity.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>
#include <climits>

#include "HxException.h"

namespace hx {

namespace {

constexpr size_t kFingerprintDigits = 64;  // SHA-256: 32 bytes
// Twenty 365-day years with no leap days, 630 720 000 seconds, which fits even a 32-bit long.
constexpr long kValidSeconds = 20L * 365 * 24 * 60 * 60;

// Takes the oldest error and clears the rest of the queue, so a later failure does not report a
// stale code; with none queued, what stands alone.
std::string Failure(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

[[noreturn]] void Raise(const std::string& what) { throw HxException::Format(Failure(what), "TLS"); }

struct TBioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using TBio = std::unique_ptr<BIO, TBioFree>;

TBio ReadBio(const std::string& text) {
  // BIO_new_mem_buf takes an int length, so longer text is refused rather than truncated.
  if (text.size() > INT_MAX) Raise("PEM text too long");
  TBio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) Raise("Can not read PEM text");
  return bio;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

}  // namespace

void TX509Free::operator()(X509* certificate) const { X509_free(certificate); }
void TPrivateKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

TTlsIdentity MakeSelfSignedIdentity(const std::string& commonName) {
  TPrivateKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) Raise("Can not make a key");
  TX509 certificate(X509_new());
  if (!certificate) Raise("Can not make a certificate");
  X509* x = certificate.get();
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) Raise("Can not draw a serial number");
  // Clearing the top bit keeps the 16-byte big-endian value positive as an ASN.1 integer.
  serial[0] &= 0x7F;  // a positive number
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x)) != nullptr;
  BN_free(number);
  X509_NAME* name = X509_get_subject_name(x);
  // Version 2 means X.509 v3; setting the issuer to the subject name makes the certificate
  // self-signed, and any failed step raises the same message.
  if (X509_set_version(x, 2) != 1 || !serialSet || X509_gmtime_adj(X509_getm_notBefore(x), -24L * 60 * 60) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x), kValidSeconds) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(x, name) != 1 || X509_set_pubkey(x, key.get()) != 1 ||
      X509_sign(x, key.get(), EVP_sha256()) == 0)
    Raise("Can not make a certificate");

  TTlsIdentity identity;
  TBio certificateText(BIO_new(BIO_s_mem()));
  TBio keyText(BIO_new(BIO_s_mem()));
  if (!certificateText || !keyText || PEM_write_bio_X509(certificateText.get(), x) != 1 ||
      PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    Raise("Can not write the certificate");
  identity.certificatePem = BioText(certificateText.get());
  identity.privateKeyPem = BioText(keyText.get());
  return identity;
}

TX509 ReadCertificatePem(const std::string& pem) {
  TBio bio = ReadBio(pem);
  TX509 certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) Raise("No certificate in the PEM text");
  return certificate;
}

TPrivateKey ReadPrivateKeyPem(const std::string& pem) {
  TBio bio = ReadBio(pem);
  TPrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) Raise("No private key in the PEM text");
  return key;
}

std::string CertificateFingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A null certificate or a failed digest gives an empty string instead of raising.
  if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return std::string();
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * length);
  // Each byte becomes two digits, high nibble first: 0x3F gives "3F".
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

std::string CertificateFingerprint(const std::string& certificatePem) {
  return CertificateFingerprint(ReadCertificatePem(certificatePem).get());
}

std::string NormalizeFingerprint(std::string_view text) {
  std::string digits;
  for (char c : text) {
    // Spaces, tabs, colons and hyphens are skipped, so "3f:2a" and "3F 2A" read the same; any
    // other non-hex character rejects the whole text.
    if (c == ' ' || c == ':' || c == '-' || c == '\t') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::string();
    digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return digits.size() == kFingerprintDigits ? digits : std::string();
}

std::string FormatFingerprint(std::string_view fingerprint) {
  const std::string digits = NormalizeFingerprint(fingerprint);
  // Text that does not normalize comes back unchanged, so a wrong pin is shown as typed.
  if (digits.empty()) return std::string(fingerprint);
  std::string text;
  // 64 digits give 16 groups of four and 15 spaces, 79 characters.
  for (size_t i = 0; i < digits.size(); i += 4) {
    if (i > 0) text += ' ';
    text += digits.substr(i, 4);
  }
  return text;
}

}  // namespace hx
