#include "HxTls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <utility>

#include "HxException.h"
#include "HxTlsIdentity.h"

namespace hx {

namespace {

// Plain bytes read from a session at a time.
constexpr int kPlainChunk = 16384;

/// The text of the oldest error on OpenSSL's queue for this thread, which
/// is then cleared; fallback when the queue is empty.
std::string OpenSslError(const std::string& fallback) {
  unsigned long code = ERR_get_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

SSL_CTX* NewContext(const SSL_METHOD* method) {
  SSL_CTX* context = SSL_CTX_new(method);
  if (context == nullptr) throw HxException::Format(OpenSslError("Can not make a TLS context"), "TLS");
  // TLS 1.3 only: both ends are ours, and 1.3 has no weak suites to leave out.
  SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  // Idle connections give their record buffers back (a class holds hundreds).
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  return context;
}

}  // namespace

// ---- Contexts ----------------------------------------------------------------------

std::shared_ptr<const TTlsContext> TTlsContext::Server(const std::string& certificatePem,
                                                       const std::string& privateKeyPem) {
  SSL_CTX* context = NewContext(TLS_server_method());
  std::shared_ptr<TTlsContext> result(new TTlsContext(context, true));
  TX509 certificate = ReadCertificatePem(certificatePem);
  TPrivateKey key = ReadPrivateKeyPem(privateKeyPem);
  if (SSL_CTX_use_certificate(context, certificate.get()) != 1 || SSL_CTX_use_PrivateKey(context, key.get()) != 1 ||
      SSL_CTX_check_private_key(context) != 1)
    throw HxException::Format(OpenSslError("The certificate and the key do not belong together"), "TLS");
  // A server keeps its sessions' record buffers between records: giving them
  // back after each one costs an allocation per record and write, which
  // halves what a server relaying voice to a class can send; kept, they cost
  // about 34 KiB per connection.
  SSL_CTX_clear_mode(context, SSL_MODE_RELEASE_BUFFERS);
  // Sessions are not resumed: a class connects once a lesson, and tickets
  // would only cost bytes and keys kept in memory.
  SSL_CTX_set_num_tickets(context, 0);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  return result;
}

std::shared_ptr<const TTlsContext> TTlsContext::Client() {
  SSL_CTX* context = NewContext(TLS_client_method());
  std::shared_ptr<TTlsContext> result(new TTlsContext(context, false));
  // The certificate is pinned by its fingerprint, not checked against
  // authorities; the caller compares the fingerprint before sending.
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  return result;
}

TTlsContext::~TTlsContext() { SSL_CTX_free(FContext); }

// ---- Channels -------------------------------------------------------------------------

TTlsChannel::TTlsChannel(std::shared_ptr<const TTlsContext> context) : FContext(std::move(context)) {
  FSsl = SSL_new(FContext->Native());
  FIn = BIO_new(BIO_s_mem());
  FOut = BIO_new(BIO_s_mem());
  if (FSsl == nullptr || FIn == nullptr || FOut == nullptr) {
    BIO_free(FIn);
    BIO_free(FOut);
    FIn = FOut = nullptr;
    Fail(OpenSslError("Can not make a TLS session"));
    return;
  }
  // An empty input buffer means "nothing yet", not the end of the stream.
  BIO_set_mem_eof_return(FIn, -1);
  SSL_set_bio(FSsl, FIn, FOut);
  if (FContext->IsServer()) {
    SSL_set_accept_state(FSsl);
  } else {
    SSL_set_connect_state(FSsl);
    std::vector<uint8_t> none;
    Advance(none);  // the ClientHello
  }
}

TTlsChannel::~TTlsChannel() {
  if (FSsl != nullptr) SSL_free(FSsl);  // frees both buffers with it
}

void TTlsChannel::Fail(const std::string& what) {
  if (FState == TState::Failed) return;
  FState = TState::Failed;
  FError = what;
  FPending.clear();
}

bool TTlsChannel::Advance(std::vector<uint8_t>& plain) {
  if (FState == TState::Failed) return false;
  ERR_clear_error();
  if (FState == TState::Handshaking) {
    int done = SSL_do_handshake(FSsl);
    if (done != 1) {
      int error = SSL_get_error(FSsl, done);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return true;
      Fail("TLS handshake failed: " + OpenSslError("the peer does not speak TLS 1.3"));
      return false;
    }
    FState = TState::Open;
    if (!WritePending()) return false;
  }
  // Every record that is complete becomes plain bytes.
  uint8_t chunk[kPlainChunk];
  while (FState == TState::Open) {
    int got = SSL_read(FSsl, chunk, sizeof chunk);
    if (got > 0) {
      plain.insert(plain.end(), chunk, chunk + got);
      continue;
    }
    int error = SSL_get_error(FSsl, got);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
    if (error == SSL_ERROR_ZERO_RETURN) {
      FState = TState::Closed;
      break;
    }
    Fail("TLS session failed: " + OpenSslError("a record does not decrypt"));
    return false;
  }
  return true;
}

bool TTlsChannel::Receive(const uint8_t* data, size_t size, std::vector<uint8_t>& plain) {
  if (FState == TState::Failed) return false;
  while (size > 0) {
    const int part = static_cast<int>(size > INT_MAX ? INT_MAX : size);
    if (BIO_write(FIn, data, part) != part) {
      Fail(OpenSslError("Can not buffer TLS input"));
      return false;
    }
    data += part;
    size -= static_cast<size_t>(part);
  }
  return Advance(plain);
}

bool TTlsChannel::WritePending() {
  if (FPending.empty()) return true;
  std::vector<uint8_t> pending;
  pending.swap(FPending);
  return Send(pending.data(), pending.size());
}

bool TTlsChannel::Send(const uint8_t* data, size_t size) {
  if (FState == TState::Failed || FState == TState::Closed) return false;
  if (FState == TState::Handshaking) {
    FPending.insert(FPending.end(), data, data + size);
    return true;
  }
  ERR_clear_error();
  while (size > 0) {
    size_t written = 0;
    // The output is a memory buffer, so a write never waits for the peer.
    if (SSL_write_ex(FSsl, data, size, &written) != 1) {
      Fail("TLS session failed: " + OpenSslError("a record could not be made"));
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

size_t TTlsChannel::OutgoingSize() const { return FOut ? BIO_ctrl_pending(FOut) : 0; }

size_t TTlsChannel::TakeOutgoing(std::vector<uint8_t>& out) {
  const size_t pending = OutgoingSize();
  if (pending == 0) return 0;
  const size_t start = out.size();
  out.resize(start + pending);
  size_t read = 0;
  if (BIO_read_ex(FOut, out.data() + start, pending, &read) != 1) read = 0;
  out.resize(start + read);
  return read;
}

void TTlsChannel::Close() {
  if (FSsl == nullptr || FState != TState::Open) return;
  ERR_clear_error();
  SSL_shutdown(FSsl);  // a close_notify for the peer; its answer is not awaited
  FState = TState::Closed;
}

std::string TTlsChannel::PeerFingerprint() const {
  if (FSsl == nullptr || !HandshakeDone()) return std::string();
  X509* peer = SSL_get0_peer_certificate(FSsl);
  return peer ? CertificateFingerprint(peer) : std::string();
}

}  // namespace hx
