// The classroom server's TLS identity in its folder: made once and kept (the
// fingerprint clients pinned stays), both files private, and files that are
// there but unusable reported by name instead of silently replaced.
#include "ServerIdentity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "HxException.h"
#include "HxTls.h"
#include "ScratchDir.h"

namespace lumora::test {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(ServerIdentity, MadeOnceKeptAndPrivate) {
  ScratchDir dir;
  TServerIdentity first = LoadOrMakeServerIdentity(dir.Path());
  EXPECT_TRUE(first.made);
  EXPECT_EQ(first.fingerprint.size(), 64u);
  EXPECT_EQ(ModeOf(dir.File(kKeyFileName)), 0600u);
  EXPECT_EQ(ModeOf(dir.File(kCertificateFileName)), 0600u);

  // A key file that others could read is made private again when read.
  ASSERT_EQ(::chmod(dir.File(kKeyFileName).c_str(), 0644), 0);
  TServerIdentity again = LoadOrMakeServerIdentity(dir.Path());
  EXPECT_FALSE(again.made);
  EXPECT_EQ(again.fingerprint, first.fingerprint);
  EXPECT_EQ(again.identity.privateKeyPem, first.identity.privateKeyPem);
  EXPECT_EQ(ModeOf(dir.File(kKeyFileName)), 0600u);
  EXPECT_NO_THROW(hx::TTlsContext::Server(again.identity.certificatePem, again.identity.privateKeyPem));
}

TEST(ServerIdentity, UnusableFilesAreNamedNotReplaced) {
  struct Case {
    const char* what;
    const char* file;  // written with content; the other file is the good one
    std::string content;
    const char* named;
  } cases[] = {
      {"a damaged key", kKeyFileName, "-----BEGIN PRIVATE KEY-----\njunk\n", kKeyFileName},
      {"a damaged certificate", kCertificateFileName, "not a certificate", kCertificateFileName},
      {"a huge file", kCertificateFileName, std::string(kMaxIdentityFileBytes + 1, 'x'), kCertificateFileName},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    LoadOrMakeServerIdentity(dir.Path());
    dir.Write(c.file, c.content);
    try {
      LoadOrMakeServerIdentity(dir.Path());
      ADD_FAILURE() << c.what << ": no error";
    } catch (const hx::Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.what << ": " << e.what();
    }
  }
  {
    // Another server's key beside this certificate.
    ScratchDir dir, other;
    LoadOrMakeServerIdentity(dir.Path());
    LoadOrMakeServerIdentity(other.Path());
    ASSERT_EQ(::rename(other.File(kKeyFileName).c_str(), dir.File(kKeyFileName).c_str()), 0);
    EXPECT_THROW(LoadOrMakeServerIdentity(dir.Path()), hx::Exception);
  }
  {
    // One file alone: refused, so that the fingerprint never changes by itself.
    ScratchDir dir;
    TServerIdentity made = LoadOrMakeServerIdentity(dir.Path());
    ASSERT_EQ(::unlink(dir.File(kCertificateFileName).c_str()), 0);
    EXPECT_THROW(LoadOrMakeServerIdentity(dir.Path()), hx::Exception);
    ASSERT_EQ(::unlink(dir.File(kKeyFileName).c_str()), 0);
    EXPECT_NE(LoadOrMakeServerIdentity(dir.Path()).fingerprint, made.fingerprint) << "both gone: a new identity";
  }
}

}  // namespace
}  // namespace lumora::test
