// TLS identities for test servers: two self-signed certificates with their
// keys (a class server, and another one for a server that is not it), their
// fingerprints and server contexts, made once per test program.
#pragma once

#include <memory>
#include <string>

#include "HxTls.h"
#include "HxTlsIdentity.h"

namespace lumora::test {

/// which 0: the class server; 1: another server.
inline const hx::TTlsIdentity& TestIdentity(int which = 0) {
  static const hx::TTlsIdentity identities[2] = {hx::MakeSelfSignedIdentity("Lumora test server"),
                                                 hx::MakeSelfSignedIdentity("Another server")};
  return identities[which == 0 ? 0 : 1];
}

/// Its SHA-256 fingerprint: 64 upper-case hex digits.
inline std::string TestFingerprint(int which = 0) {
  return hx::CertificateFingerprint(TestIdentity(which).certificatePem);
}

inline std::shared_ptr<const hx::TTlsContext> TestServerContext(int which = 0) {
  static const std::shared_ptr<const hx::TTlsContext> contexts[2] = {
      hx::TTlsContext::Server(TestIdentity(0).certificatePem, TestIdentity(0).privateKeyPem),
      hx::TTlsContext::Server(TestIdentity(1).certificatePem, TestIdentity(1).privateKeyPem)};
  return contexts[which == 0 ? 0 : 1];
}

}  // namespace lumora::test
