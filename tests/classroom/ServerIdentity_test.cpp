// The classroom server's TLS identity in its folder: made once and kept (the
// fingerprint clients pinned stays), both files private, files that are
// there but unusable reported by name instead of silently replaced, and files
// or folders that are not the server's own refused by name.
#include "ServerIdentity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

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

  // A key file that everybody could read is kept from them when read; its
  // group keeps reading it (a school's key shared with a group of services).
  ASSERT_EQ(::chmod(dir.File(kKeyFileName).c_str(), 0644), 0);
  TServerIdentity again = LoadOrMakeServerIdentity(dir.Path());
  EXPECT_FALSE(again.made);
  EXPECT_EQ(again.fingerprint, first.fingerprint);
  EXPECT_EQ(again.identity.privateKeyPem, first.identity.privateKeyPem);
  EXPECT_EQ(ModeOf(dir.File(kKeyFileName)), 0640u);
  EXPECT_NO_THROW(hx::TTlsContext::Server(again.identity.certificatePem, again.identity.privateKeyPem));
}

TEST(ServerIdentity, FilesAndFoldersThatAreNotTheServersOwnAreRefusedByName) {
  // Each case spoils a working identity folder in one way; the load must
  // refuse it, naming what (a file or the folder) and why, and change
  // nothing anywhere.
  struct Case {
    const char* what;
    const char* named;  // a file's name, or "" for the folder
    const char* why;
    std::function<void(ScratchDir& dir, ScratchDir& elsewhere)> spoil;
  };
  auto linkTo = [](const std::string& target, const std::string& link) {
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  };
  const std::vector<Case> cases = {
      {"the key is a link to another server's key", kKeyFileName, "symbolic link",
       [&](ScratchDir& dir, ScratchDir& elsewhere) {
         // Both files of the other server, so that only the link is wrong.
         linkTo(elsewhere.File(kKeyFileName), dir.File(kKeyFileName));
         linkTo(elsewhere.File(kCertificateFileName), dir.File(kCertificateFileName));
       }},
      {"the certificate is a link", kCertificateFileName, "symbolic link",
       [&](ScratchDir& dir, ScratchDir& elsewhere) {
         linkTo(elsewhere.File(kCertificateFileName), dir.File(kCertificateFileName));
       }},
      {"the key can be written by its group", kKeyFileName, "can be written by others",
       [](ScratchDir& dir, ScratchDir&) { ASSERT_EQ(::chmod(dir.File(kKeyFileName).c_str(), 0660), 0); }},
      {"the certificate can be written by everybody", kCertificateFileName, "can be written by others",
       [](ScratchDir& dir, ScratchDir&) { ASSERT_EQ(::chmod(dir.File(kCertificateFileName).c_str(), 0646), 0); }},
      {"the key is a folder", kKeyFileName, "not a regular file",
       [](ScratchDir& dir, ScratchDir&) {
         ASSERT_EQ(::unlink(dir.File(kKeyFileName).c_str()), 0);
         ASSERT_EQ(::mkdir(dir.File(kKeyFileName).c_str(), 0700), 0);
       }},
      {"the folder can be written by everybody", "", "written by everybody",
       [](ScratchDir& dir, ScratchDir&) { ASSERT_EQ(::chmod(dir.Path().c_str(), 01777), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir, elsewhere;
    LoadOrMakeServerIdentity(dir.Path());
    LoadOrMakeServerIdentity(elsewhere.Path());
    // Readable by everybody: the old load made whatever a link led to private.
    ASSERT_EQ(::chmod(elsewhere.File(kKeyFileName).c_str(), 0644), 0);
    c.spoil(dir, elsewhere);
    const std::string named = *c.named ? dir.File(c.named) : dir.Path();
    try {
      LoadOrMakeServerIdentity(dir.Path());
      ADD_FAILURE() << "no error";
    } catch (const hx::Exception& e) {
      EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
    EXPECT_EQ(ModeOf(elsewhere.File(kKeyFileName)), 0644u) << "the mode of a file behind a link changed";
    ::chmod(dir.Path().c_str(), 0700);
  }
}

TEST(ServerIdentity, AFileOfAnotherUserIsRefusedAndRootsAndTheGroupsReadAreFine) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ScratchDir dir;
  const TServerIdentity made = LoadOrMakeServerIdentity(dir.Path());
  // Another user's key: whoever that is could change it.
  ASSERT_EQ(::chown(dir.File(kKeyFileName).c_str(), 65534, 65534), 0);
  try {
    LoadOrMakeServerIdentity(dir.Path());
    ADD_FAILURE() << "another user's key taken";
  } catch (const hx::Exception& e) {
    EXPECT_NE(std::string(e.what()).find(dir.File(kKeyFileName) + " belongs to the user 65534"), std::string::npos)
        << e.what();
  }
  // Root's key, readable by a group of services: taken as it is.
  ASSERT_EQ(::chown(dir.File(kKeyFileName).c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(dir.File(kKeyFileName).c_str(), 0640), 0);
  EXPECT_EQ(LoadOrMakeServerIdentity(dir.Path()).fingerprint, made.fingerprint);
  EXPECT_EQ(ModeOf(dir.File(kKeyFileName)), 0640u);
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
