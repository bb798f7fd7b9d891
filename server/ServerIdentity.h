// The classroom server's TLS identity: a private key and a self-signed
// certificate, made at the first start and kept in the server's folder
// ("lumora-key.pem" and "lumora-cert.pem", both made with mode 0600), so that
// its fingerprint stays the same from one lesson to the next and the clients'
// pins keep matching. The key is never logged or shown; the fingerprint is
// what a teacher reads out to compare with what a console shows. Both files
// are taken only as the server's own (ServerFiles.h): no links, owned by the
// server's user or root, writable by nobody else, in a folder others cannot
// write.
#pragma once

#include <string>

#include "HxTlsIdentity.h"

namespace lumora {

constexpr const char* kKeyFileName = "lumora-key.pem";
constexpr const char* kCertificateFileName = "lumora-cert.pem";
/// Larger files are not PEM files of ours and are not read.
constexpr size_t kMaxIdentityFileBytes = 64 * 1024;

struct TServerIdentity {
  hx::TTlsIdentity identity;
  /// 64 upper-case hex digits (hx::FormatFingerprint groups them).
  std::string fingerprint;
  /// Made by this call (the first start, or both files were missing).
  bool made = false;
};

/// The identity kept in folder, or a new one written there when neither file
/// exists. A key or certificate file that is there but cannot be read, does
/// not hold what it should, or does not belong to the other, raises
/// hx::Exception naming the file, instead of being replaced: a new identity
/// would change the fingerprint every client has pinned; so does a file or
/// folder that is not the server's own (ServerFiles.h). A key file of the
/// server's that others than its group can read is kept from them.
TServerIdentity LoadOrMakeServerIdentity(const std::string& folder);

}  // namespace lumora
