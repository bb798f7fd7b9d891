// A TLS server's identity: a private key and a self-signed certificate made
// for it, their PEM forms, and the SHA-256 fingerprint of the certificate by
// which clients pin it (64 hex digits; shown to people in groups of four).
#pragma once

#include <memory>
#include <string>
#include <string_view>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace hx {

struct TX509Free {
  void operator()(X509* certificate) const;
};
struct TPrivateKeyFree {
  void operator()(EVP_PKEY* key) const;
};
using TX509 = std::unique_ptr<X509, TX509Free>;
using TPrivateKey = std::unique_ptr<EVP_PKEY, TPrivateKeyFree>;

/// A key and its certificate, both PEM. The key is a secret: it is never
/// logged or shown.
struct TTlsIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
};

/// A new P-256 key and a self-signed certificate for it with commonName as
/// subject, valid from a day ago for twenty years (clients pin the
/// certificate and do not look at its dates).
TTlsIdentity MakeSelfSignedIdentity(const std::string& commonName);

/// The certificate or key of a PEM text; raise hx::Exception when it holds
/// none.
TX509 ReadCertificatePem(const std::string& pem);
TPrivateKey ReadPrivateKeyPem(const std::string& pem);

/// The SHA-256 of the certificate's DER form as 64 upper-case hex digits.
std::string CertificateFingerprint(X509* certificate);
/// The same of a PEM certificate; raises hx::Exception when it holds none.
std::string CertificateFingerprint(const std::string& certificatePem);

/// A fingerprint as people read it out: groups of four hex digits separated
/// by spaces ("3F2A 9C01 ..."); text that is not 64 hex digits is returned
/// as it is.
std::string FormatFingerprint(std::string_view fingerprint);
/// The 64 upper-case hex digits of a fingerprint written with or without
/// spaces or colons, in either case; empty when text is not one.
std::string NormalizeFingerprint(std::string_view text);

}  // namespace hx
