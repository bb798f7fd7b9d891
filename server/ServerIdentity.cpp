#include "ServerIdentity.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "HxException.h"
#include "HxTls.h"
#include "ProgramArgs.h"
#include "ServerFiles.h"
#include "uUtils.h"

namespace lumora {

namespace {

/// Writes text to path through a new file of mode 0600 renamed into place.
void WritePrivateFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  bool ok = false;
  int error = 0;
  {
    TServerFile file = CreateServerFile(temporary);
    ok = WriteAllAndSync(file.Fd(), text);
    if (!ok) error = errno;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    throw hx::Exception(path + ": can not be written: " + std::strerror(error));
  }
}

}  // namespace

TServerIdentity LoadOrMakeServerIdentity(const std::string& folder) {
  const std::string keyPath = JoinPath(folder, kKeyFileName);
  const std::string certificatePath = JoinPath(folder, kCertificateFileName);
  TServerIdentity result;
  // Each is opened once, checked as the server's own, and read through that
  // descriptor.
  const TServerFile key = OpenServerFile(keyPath, true);
  const TServerFile certificate = OpenServerFile(certificatePath);
  const bool haveKey = key.IsOpen(), haveCertificate = certificate.IsOpen();
  if (!haveKey && !haveCertificate) {
    result.identity = hx::MakeSelfSignedIdentity("Lumora classroom server");
    // The key first: a certificate never stands without its key.
    WritePrivateFile(keyPath, result.identity.privateKeyPem);
    WritePrivateFile(certificatePath, result.identity.certificatePem);
    result.made = true;
  } else if (!haveKey || !haveCertificate) {
    throw hx::Exception((haveKey ? certificatePath : keyPath) +
                        " is missing; remove the other file too to make a new identity (clients will then have "
                        "to trust the new fingerprint)");
  } else {
    result.identity.privateKeyPem = ReadServerFile(key, keyPath, kMaxIdentityFileBytes);
    result.identity.certificatePem = ReadServerFile(certificate, certificatePath, kMaxIdentityFileBytes);
    try {
      // Reading them into a server context checks that they belong together.
      hx::TTlsContext::Server(result.identity.certificatePem, result.identity.privateKeyPem);
    } catch (const std::exception& e) {
      throw hx::Exception(keyPath + " and " + certificatePath + " can not be used: " + e.what());
    }
  }
  result.fingerprint = hx::CertificateFingerprint(result.identity.certificatePem);
  return result;
}

}  // namespace lumora
