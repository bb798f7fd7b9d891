#include "ServerIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "HxException.h"
#include "HxTls.h"
#include "ProgramArgs.h"
#include "uUtils.h"

namespace lumora {

namespace {

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw hx::Exception(path + ": can not be read: " + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(kMaxIdentityFileBytes)) {
    ::close(fd);
    throw hx::Exception(path + ": not a key or certificate file of the server");
  }
  // Kept from the eyes of others, whoever made it.
  if ((info.st_mode & 077) != 0) ::fchmod(fd, 0600);
  std::string text(static_cast<size_t>(info.st_size), '\0');
  ssize_t got = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (got != static_cast<ssize_t>(text.size())) throw hx::Exception(path + ": can not be read");
  return text;
}

/// Writes text to path through a new file of mode 0600 renamed into place.
void WritePrivateFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw hx::Exception(path + ": can not be written: " + std::strerror(errno));
  const bool ok = WriteAllAndSync(fd, text);
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw hx::Exception(path + ": can not be written: " + std::strerror(errno));
  }
}

}  // namespace

TServerIdentity LoadOrMakeServerIdentity(const std::string& folder) {
  const std::string keyPath = JoinPath(folder, kKeyFileName);
  const std::string certificatePath = JoinPath(folder, kCertificateFileName);
  TServerIdentity result;
  const bool haveKey = Exists(keyPath), haveCertificate = Exists(certificatePath);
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
    result.identity.privateKeyPem = ReadSmallFile(keyPath);
    result.identity.certificatePem = ReadSmallFile(certificatePath);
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
