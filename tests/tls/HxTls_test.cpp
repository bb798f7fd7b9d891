// TLS sessions over memory buffers: a server and a client channel handing
// each other their ciphertext, the self-signed identity and its fingerprint,
// failures on garbage and on a damaged record, and telling a ClientHello
// from a plain packet by its first bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "HxException.h"
#include "HxTls.h"
#include "HxTlsFirstBytes.h"
#include "HxTlsIdentity.h"

namespace hx::test {
namespace {

using Bytes = std::vector<uint8_t>;

const TTlsIdentity& Identity() {
  // A function-local static, so the key and certificate are made once on first use and shared by
  // every test.
  static const TTlsIdentity identity = MakeSelfSignedIdentity("Lumora test server");
  return identity;
}

// Copies the characters without a terminating zero.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

/// A server and a client channel joined by their buffers, as two engines
/// joined by a socket would be. Pass moves what each has for the other until
/// nothing moves; what each receives in plain collects in serverGot and
/// clientGot.
struct Pair {
  Pair()
      : server(TTlsContext::Server(Identity().certificatePem, Identity().privateKeyPem)),
        client(TTlsContext::Client()) {}

  void Pass() {
    // Each round takes both sides' output before delivering either, so what a Receive produces
    // goes out in the next round. 64 rounds is far more than a handshake plus the data needs.
    for (int round = 0; round < 64; ++round) {
      Bytes toServer, toClient;
      client.TakeOutgoing(toServer);
      server.TakeOutgoing(toClient);
      if (toServer.empty() && toClient.empty()) return;
      if (!toServer.empty()) server.Receive(toServer.data(), toServer.size(), serverGot);
      if (!toClient.empty()) client.Receive(toClient.data(), toClient.size(), clientGot);
    }
    // FAIL() ends only Pass; the calling test goes on with its checks.
    FAIL() << "the channels never went quiet";
  }

  TTlsChannel server;
  TTlsChannel client;
  Bytes serverGot, clientGot;
};

TEST(TlsChannel, HandshakeThenBytesBothWaysAndTheServersFingerprint) {
  Pair p;
  EXPECT_EQ(p.client.State(), TTlsChannel::TState::Handshaking);
  // A client channel queues its ClientHello as soon as it is built, before any Pass.
  EXPECT_GT(p.client.OutgoingSize(), 0u) << "a client starts with its ClientHello";
  // Sent before the handshake ends: held, then encrypted.
  ASSERT_TRUE(p.client.Send(Text("early").data(), 5));
  p.Pass();
  ASSERT_TRUE(p.client.HandshakeDone()) << p.client.Error();
  ASSERT_TRUE(p.server.HandshakeDone()) << p.server.Error();
  EXPECT_EQ(p.serverGot, Text("early"));
  // The client sees the fingerprint of the server's certificate. The server sees an empty string
  // because the client shows no certificate.
  EXPECT_EQ(p.client.PeerFingerprint(), CertificateFingerprint(Identity().certificatePem));
  EXPECT_EQ(p.server.PeerFingerprint(), "") << "the client shows no certificate";

  // A picture's worth each way, in records of their own size.
  Bytes picture(1 << 20);
  std::mt19937 random(3);
  for (uint8_t& b : picture) b = static_cast<uint8_t>(random());
  // serverGot is cleared because it still holds "early".
  p.serverGot.clear();
  ASSERT_TRUE(p.client.Send(picture.data(), picture.size()));
  ASSERT_TRUE(p.server.Send(picture.data(), picture.size()));
  p.Pass();
  EXPECT_EQ(p.serverGot, picture);
  EXPECT_EQ(p.clientGot, picture);
}

TEST(TlsChannel, CiphertextArrivingByteByByteStillDecrypts) {
  Pair p;
  p.Pass();
  ASSERT_TRUE(p.server.Send(Text("a voice block").data(), 13));
  Bytes cipher;
  // The ciphertext is taken directly instead of through Pass, so it can be fed to the client one
  // byte at a time.
  p.server.TakeOutgoing(cipher);
  EXPECT_EQ(std::search(cipher.begin(), cipher.end(), Text("voice").begin(), Text("voice").end()), cipher.end())
      << "no plain text on the wire";
  // Every one-byte Receive must return true: the client keeps partial records and hands out plain
  // text only once a whole record has arrived.
  for (uint8_t b : cipher) ASSERT_TRUE(p.client.Receive(&b, 1, p.clientGot));
  EXPECT_EQ(p.clientGot, Text("a voice block"));
}

TEST(TlsChannel, GarbageADamagedRecordAndAClosedSessionFail) {
  {
    // A plain Halvex packet at a server: no handshake.
    TTlsChannel server(TTlsContext::Server(Identity().certificatePem, Identity().privateKeyPem));
    // These bytes are not a TLS record, so a server channel fails its handshake on them.
    const uint8_t packet[] = {0x12, 0, 0, 0, 0x0D, 0, 0, 0, 6, 0, 0, 0, '^', 'P', 'I', 'N', 'G', '^'};
    Bytes plain;
    EXPECT_FALSE(server.Receive(packet, sizeof packet, plain));
    EXPECT_EQ(server.State(), TTlsChannel::TState::Failed);
    EXPECT_NE(server.Error().find("TLS handshake failed"), std::string::npos) << server.Error();
    // Once a channel has failed, Send is refused too.
    EXPECT_FALSE(server.Send(packet, sizeof packet));
  }
  {
    Pair p;
    p.Pass();
    ASSERT_TRUE(p.server.Send(Text("hello").data(), 5));
    Bytes cipher;
    p.server.TakeOutgoing(cipher);
    cipher[cipher.size() - 3] ^= 0x40;  // inside the record's authentication tag
    EXPECT_FALSE(p.client.Receive(cipher.data(), cipher.size(), p.clientGot));
    // A record that fails authentication delivers nothing and leaves the client Failed.
    EXPECT_TRUE(p.clientGot.empty());
    EXPECT_EQ(p.client.State(), TTlsChannel::TState::Failed);
  }
  {
    Pair p;
    p.Pass();
    // Close queues the closing message, and the next Pass carries it to the server, which then
    // reports Closed.
    p.client.Close();
    p.Pass();
    EXPECT_EQ(p.server.State(), TTlsChannel::TState::Closed);
    EXPECT_FALSE(p.client.Send(Text("x").data(), 1));
  }
}

TEST(TlsIdentity, EachServerHasItsOwnKeyAndTheKeyMustMatchTheCertificate) {
  // Same subject name but a new key each call, so the fingerprints differ.
  const TTlsIdentity other = MakeSelfSignedIdentity("Lumora test server");
  EXPECT_NE(CertificateFingerprint(other.certificatePem), CertificateFingerprint(Identity().certificatePem));
  EXPECT_NE(Identity().privateKeyPem.find("PRIVATE KEY"), std::string::npos);
  // A certificate paired with another identity's key is refused, as is text that is not a
  // certificate.
  EXPECT_THROW(TTlsContext::Server(Identity().certificatePem, other.privateKeyPem), HxException);
  EXPECT_THROW(TTlsContext::Server("not a certificate", Identity().privateKeyPem), HxException);
  EXPECT_THROW(CertificateFingerprint(std::string("junk")), HxException);
}

TEST(TlsIdentity, FingerprintsAreReadOutInGroupsAndComparedInAnyNotation) {
  const std::string fingerprint = CertificateFingerprint(Identity().certificatePem);
  // 64 characters long.
  ASSERT_EQ(fingerprint.size(), 64u);
  const std::string grouped = FormatFingerprint(fingerprint);
  // Groups of four separated by single spaces: 64 / 4 = 16 groups, so 15 spaces, giving 79
  // characters.
  EXPECT_EQ(grouped.size(), 64u + 15u);
  EXPECT_EQ(grouped.substr(0, 5), fingerprint.substr(0, 4) + " ");
  std::string colons, lower;
  // Builds the colon-separated pair form and the lower-case form; NormalizeFingerprint must map
  // every notation back to the plain form.
  for (size_t i = 0; i < fingerprint.size(); i += 2) colons += (i ? ":" : "") + fingerprint.substr(i, 2);
  for (char c : fingerprint) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& written : {fingerprint, grouped, colons, lower})
    EXPECT_EQ(NormalizeFingerprint(written), fingerprint) << written;
  // Empty, one character short (63), one too many (65) and a non-hex first character all normalize
  // to the empty string.
  for (const std::string& bad : {std::string(), fingerprint.substr(1), fingerprint + "0", "Z" + fingerprint.substr(1)})
    EXPECT_EQ(NormalizeFingerprint(bad), "") << bad;
  // Text that is not a fingerprint is returned unchanged.
  EXPECT_EQ(FormatFingerprint("not one"), "not one");
}

TEST(TlsFirstBytes, AClientHelloIsToldFromAPlainPacket) {
  TTlsChannel client(TTlsContext::Client());
  Bytes hello;
  client.TakeOutgoing(hello);
  // The real ClientHello must be at least as long as the prefix the classifier needs.
  ASSERT_GE(hello.size(), kTlsFirstBytes);
  struct Case {
    const char* what;
    Bytes bytes;
    TFirstBytes expected;
  } cases[] = {
      {"our ClientHello", Bytes(hello.begin(), hello.begin() + 6), TFirstBytes::Tls},
      {"a ClientHello in record version 03 03", {0x16, 0x03, 0x03, 0x00, 0xF4, 0x01}, TFirstBytes::Tls},
      {"its first five bytes", Bytes(hello.begin(), hello.begin() + 5), TFirstBytes::NeedMore},
      {"nothing yet", {}, TFirstBytes::NeedMore},
      {"a list packet of 66 326 bytes", {0x16, 0x03, 0x01, 0x00, 0x00, 0x00}, TFirstBytes::Plain},
      {"a control packet of that length", {0x16, 0x03, 0x01, 0x00, 0x0D, 0x00}, TFirstBytes::Plain},
      {"a ping", {0x12, 0x00, 0x00, 0x00, 0x0D, 0x00}, TFirstBytes::Plain},
      {"a log-in packet's length", {0xA4, 0x00}, TFirstBytes::Plain},
      {"16 then not 03", {0x16, 0x04}, TFirstBytes::Plain},
      {"an unknown record version", {0x16, 0x03, 0x09}, TFirstBytes::Plain},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyFirstBytes(c.bytes.data(), c.bytes.size()), c.expected) << c.what;
}

}  // namespace
}  // namespace hx::test
