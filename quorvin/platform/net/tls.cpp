/*
 * Gives non-blocking sockets TLS through OpenSSL: TlsContext builds one SSL_CTX per server or
 * client configuration, and TlsSession wraps one connection's SSL around a descriptor it never
 * closes. Both sides get CommonSettings first and then their own setup; client contexts are cached
 * per (verify, CA file) pair for the process. A session reaches the socket either through a custom
 * BIO that sends with MSG_NOSIGNAL, or, when the context enables kernel TLS, through OpenSSL's own
 * socket BIO, with SigpipeHeld wrapped around each call that may write. Failures become TlsError
 * codes or errno values, and OpenSSL's reason text for this thread's last failure waits in
 * last_detail until ErrorText appends it.
 */
#include "quorvin/platform/net/tls.h"

#include "quorvin/platform/net/notify.h"

#include <sys/socket.h>

#include <pthread.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <utility>

namespace quorvin::net {
namespace {

#ifndef TCP_ULP
#define TCP_ULP 31
#endif

// OpenSSL's words for the last failure of this thread, kept for ErrorText.
thread_local std::string last_detail;

// Empties this thread's whole OpenSSL error queue, so no stale entry is left for a later call, and
// joins the reasons with "; ". A code with no reason string contributes its full formatted line
// from buffer instead. An empty queue gives the empty text.
std::string TakeOpenSslErrors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    // "error:0A00010B:SSL routines::wrong version number": the reason is what a reader needs.
    const char* reason = ERR_reason_error_string(code);
    if (!text.empty()) text += "; ";
    text += reason != nullptr ? reason : buffer;
  }
  return text;
}

// Only opens and closes the file, so that a missing or unreadable file gets strerror's words
// before OpenSSL is involved; `why` is set only when false is returned.
bool ReadableFile(const std::string& path, std::string& why) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    why = std::strerror(errno);
    return false;
  }
  std::fclose(f);
  return true;
}

// Forward-secret TLS 1.2 suites with authenticated encryption; TLS 1.3's own suites all are.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
// ALPN wire format: each protocol name is preceded by its length in one byte, so 8 precedes the
// eight letters of http/1.1.
constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// A server that speaks HTTP/2 prefers it: a client that offers both gets h2.
constexpr unsigned char kAlpnH2[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Shared by both sides and applied before their own settings. The setters' results are not
// checked. SSL_OP_IGNORE_UNEXPECTED_EOF makes a TCP close without close_notify read as an orderly
// end rather than a protocol error.
void CommonSettings(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_cipher_list(ctx, kCipherList);
  SSL_CTX_set1_groups_list(ctx, kGroups);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Sends take what fits and report it, the queue keeps the rest where it is (and offers it
  // again from a new address); idle connections give their buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  // Records are read as they came, many in one receive.
  SSL_CTX_set_read_ahead(ctx, 1);
}

// SSL_select_next_proto walks the server's list in its own order and takes the first name the
// client also offers. With h2 on, a client offering "http/1.1,h2" therefore gets h2. `chosen`
// points into a static array, so *out stays valid for the connection's life.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
               unsigned int in_length, void* h2) {
  unsigned char* chosen = nullptr;
  const bool offer_h2 = h2 != nullptr;
  if (SSL_select_next_proto(&chosen, out_length, offer_h2 ? kAlpnH2 : kAlpn,
                            offer_h2 ? sizeof kAlpnH2 : sizeof kAlpn, in, in_length) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  // A client that offers only other protocols is served HTTP/1.1 all the same, as it would be
  // without ALPN.
  return SSL_TLSEXT_ERR_NOACK;
}

// Turns an X509 verification result into the header's codes. Every chain-building failure counts
// as an unknown issuer, for example X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT gives
// kTlsUnknownIssuer, and any result not listed gives kTlsNotTrusted.
int VerifyCode(long result) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return kTlsCertExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return kTlsCertNotYetValid;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return kTlsUnknownIssuer;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return kTlsNameMismatch;
    default:
      return kTlsNotTrusted;
  }
}

bool IsAddress(const std::string& host) {
  unsigned char scrap[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), scrap) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), scrap) == 1;
}

// The socket as OpenSSL's transport: send(2) with MSG_NOSIGNAL, as every other send of this
// library, so that a peer gone away is an EPIPE failure and never a signal that ends a program
// which left SIGPIPE alone.
int SocketOf(BIO* bio) {
  // The BIO's data slot holds the descriptor number itself (stored at the session's construction),
  // not a pointer to memory, so there is nothing to free.
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

// Returns send's result unchanged. On EAGAIN or EINTR the retry flag makes SSL_get_error report
// SSL_ERROR_WANT_WRITE; any other errno is left in place for ErrorOf to read as a syscall failure.
int BioWrite(BIO* bio, const char* data, int count) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(SocketOf(bio), data, static_cast<std::size_t>(count), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

// Same scheme as BioWrite; a recv result of 0, the peer's TCP end, is passed to OpenSSL unchanged.
int BioRead(BIO* bio, char* data, int count) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(SocketOf(bio), data, static_cast<std::size_t>(count), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// Only flush succeeds (nothing is buffered here); every other control command, including
// pending-byte queries, answers 0.
long BioControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// The method is built once per process on first use, by thread-safe static initialisation, and is
// never freed; every session without kernel TLS shares it.
BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "quorvin socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioControl);
    return m;
  }();
  return method;
}

// Kernel TLS needs OpenSSL's own socket transport, whose write(2) and sendfile(2) raise SIGPIPE
// at a peer that is gone: the signal is held back around the calls that may write and a
// pending one taken away, so that it never reaches the program.
class SigpipeHeld {
 public:
  // Notes whether SIGPIPE was already pending before blocking it, so that the destructor takes
  // away only a signal raised while it was held. The mask is per thread.
  explicit SigpipeHeld(bool hold) : hold_(hold) {
    if (!hold_) return;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  // A zero-timeout sigtimedwait consumes the pending SIGPIPE without waiting. It must come before
  // the old mask is restored, or the signal would be delivered at that moment.
  ~SigpipeHeld() {
    if (!hold_) return;
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec none{};
      sigtimedwait(&pipe_, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  bool hold_;
  bool was_pending_ = false;
  sigset_t pipe_{};
  sigset_t old_{};
};

}  // namespace

// TLS codes get a fixed sentence followed by last_detail in parentheses, e.g. kTlsCertExpired with
// detail "certificate has expired" gives "the server's certificate has expired (certificate has
// expired)". kTlsPlainHttp, lookup codes and errno values return without detail. last_detail is
// read here, never cleared.
std::string ErrorText(int code) {
  std::string text;
  switch (code) {
    case kTlsHandshakeFailed:
      text = "the TLS handshake failed";
      break;
    case kTlsNotTrusted:
      text = "the server's certificate is not trusted";
      break;
    case kTlsCertExpired:
      text = "the server's certificate has expired";
      break;
    case kTlsCertNotYetValid:
      text = "the server's certificate is not valid yet";
      break;
    case kTlsUnknownIssuer:
      text = "the server's certificate has an unknown issuer";
      break;
    case kTlsNameMismatch:
      text = "the server's certificate does not name the host (name mismatch)";
      break;
    case kTlsPlainHttp:
      return "a plain HTTP request came to the TLS port";
    case kTlsProtocol:
      text = "a TLS record could not be read";
      break;
    // The lookup's failures, which carry the socket API's codes.
    case WSAHOST_NOT_FOUND:
      return "no such host";
    case WSATRY_AGAIN:
      return "no name server answered in time";
    case WSANO_RECOVERY:
      return "the name servers failed or refused the question";
    case WSANO_DATA:
      return "the name has no address";
    case WSATYPE_NOT_FOUND:
      return "no such service";
    default:
      // Any code not matched above is treated as an errno value.
      return std::strerror(code);
  }
  if (!last_detail.empty()) text += " (" + last_detail + ")";
  return text;
}

// Computed once per process. True only when attaching the "tls" upper-layer protocol to a
// connected client socket succeeds; every descriptor opened is closed whatever the outcome.
bool KernelTlsOffered() {
  static const bool offered = [] {
    // The offload attaches only to an established connection: make one on loopback.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool ok = false;
    int client = -1;
    int accepted = -1;
    // sin_port is 0, so the kernel picks a free port, and getsockname writes it back into address
    // for connect to use.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client >= 0 &&
          ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // sizeof "tls" is 4, counting the terminating NUL.
        ok = ::setsockopt(client, SOL_TCP, TCP_ULP, "tls", sizeof "tls") == 0;
      }
    }
    for (const int fd : {accepted, client, listener}) {
      if (fd >= 0) ::close(fd);
    }
    return ok;
  }();
  return offered;
}

// --- TlsContext ---------------------------------------------------------------------------

TlsContext::~TlsContext() {
  SSL_CTX_free(ctx_);
}

// The arguments and file readability are checked before OpenSSL is touched, so each message names
// the file. ERR_clear_error ensures that TakeOpenSslErrors reports only this call's failures.
std::shared_ptr<TlsContext> TlsContext::Server(const std::string& certificate_file,
                                               const std::string& key_file, bool offer_h2) {
  std::string why;
  if (certificate_file.empty()) throw ETlsError("no TLS certificate file is given");
  if (key_file.empty()) throw ETlsError("no TLS key file is given");
  if (!ReadableFile(certificate_file, why))
    throw ETlsError("cannot read the TLS certificate file " + certificate_file + ": " + why);
  if (!ReadableFile(key_file, why))
    throw ETlsError("cannot read the TLS key file " + key_file + ": " + why);
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw ETlsError("cannot make a TLS context: " + TakeOpenSslErrors());
  // Wrapping ctx at once means every later throw frees it through ~TlsContext.
  std::shared_ptr<TlsContext> context(new TlsContext(ctx, true));
  CommonSettings(ctx);
  if (SSL_CTX_use_certificate_chain_file(ctx, certificate_file.c_str()) != 1) {
    throw ETlsError("the TLS certificate file " + certificate_file +
                    " holds no usable certificate (" + TakeOpenSslErrors() + ")");
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw ETlsError("the TLS key file " + key_file + " holds no usable private key (" +
                    TakeOpenSslErrors() + ")");
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    // The message already names both files, so OpenSSL's queue is dropped instead of reported.
    ERR_clear_error();
    throw ETlsError("the TLS key file " + key_file + " does not match the certificate in " +
                    certificate_file);
  }
  // The callback's argument says whether h2 is offered: any non-null pointer does.
  static char h2_marker = 0;
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, offer_h2 ? &h2_marker : nullptr);
  // Sessions resume from tickets the client keeps: the server's side of the cache is on, its
  // store is not, so nothing is kept here per client.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  // ktls_ makes every session of this context use SSL_set_fd and hold SIGPIPE around its writes.
  if (KernelTlsOffered()) {
    SSL_CTX_set_options(ctx, SSL_OP_ENABLE_KTLS);
    context->ktls_ = true;
  }
  return context;
}

// operator[] inserts an empty slot before construction. If construction throws, the slot stays
// empty, so the next call with the same settings tries again. `enabled` is not part of the key.
std::shared_ptr<TlsContext> TlsContext::Client(const TlsClientSettings& options) {
  // Loading a CA store costs more than a connection: one context per configuration. (Called on
  // the loop's thread only, as everything of the library.)
  static std::map<std::pair<bool, std::string>, std::shared_ptr<TlsContext>> made;
  auto& slot = made[{options.verify, options.ca_file}];
  if (slot) return slot;
  std::string why;
  if (!options.ca_file.empty() && !ReadableFile(options.ca_file, why)) {
    last_detail = "cannot read the CA file " + options.ca_file + ": " + why;
    throw ETlsError(last_detail);
  }
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) throw ETlsError("cannot make a TLS context: " + TakeOpenSslErrors());
  std::shared_ptr<TlsContext> context(new TlsContext(ctx, false));
  CommonSettings(ctx);
  // A client offers only http/1.1.
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
  if (options.verify) {
    // An empty ca_file means OpenSSL's default verify paths.
    const int loaded = options.ca_file.empty()
                           ? SSL_CTX_set_default_verify_paths(ctx)
                           : SSL_CTX_load_verify_locations(ctx, options.ca_file.c_str(), nullptr);
    if (loaded != 1) {
      last_detail = TakeOpenSslErrors();
      throw ETlsError("cannot load the CA file " +
                      (options.ca_file.empty() ? std::string("store") : options.ca_file) + " (" +
                      last_detail + ")");
    }
    // With SSL_VERIFY_PEER and no callback, a failed verification aborts the handshake; Handshake
    // then reads SSL_get_verify_result to name the reason.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    context->verify_ = true;
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  slot = context;
  return context;
}

namespace detail {

// --- TlsSession ---------------------------------------------------------------------------

TlsSession::TlsSession(std::shared_ptr<TlsContext> context, int fd, const std::string& host)
    : context_(std::move(context)), ssl_(SSL_new(context_->Native())), fd_(fd),
      server_(context_->IsServer()) {
  // On this throw, context_ is released by member destruction.
  if (ssl_ == nullptr) throw ETlsError("cannot make a TLS session: " + TakeOpenSslErrors());
  // SSL_set_bio with one BIO for both directions hands a single ownership to the SSL, which
  // SSL_free releases. Neither path closes fd.
  if (context_->KernelTls()) {
    SSL_set_fd(ssl_, fd);
  } else {
    BIO* bio = BIO_new(SocketMethod());
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
  }
  if (server_) {
    SSL_set_accept_state(ssl_);
    return;
  }
  SSL_set_connect_state(ssl_);
  // With an empty host a client sends no SNI and checks no name, though a verifying context still
  // checks the chain.
  if (host.empty()) return;
  if (!IsAddress(host)) SSL_set_tlsext_host_name(ssl_, host.c_str());
  if (context_->Verifies()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (IsAddress(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      // Forbids partial-label wildcards such as "w*.example.org"; a whole-label "*" still matches.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
  }
}

TlsSession::~TlsSession() {
  SSL_free(ssl_);
}

// Classifies a failed call. For SSL_ERROR_SYSCALL, error takes errno, or ECONNRESET when errno is
// 0, for example a peer that closed mid-handshake. Protocol failures leave their reasons in
// last_detail. Other kinds leave error untouched. Callers zero errno first so a stale value is
// never read.
int TlsSession::ErrorOf(int result, int& error) {
  const int kind = SSL_get_error(ssl_, result);
  if (kind == SSL_ERROR_SYSCALL) {
    error = errno != 0 ? errno : ECONNRESET;
    ERR_clear_error();
  } else if (kind == SSL_ERROR_SSL) {
    last_detail = TakeOpenSslErrors();
  }
  return kind;
}

TlsSession::Step TlsSession::Handshake(int& error) {
  error = 0;
  if (server_ && !probed_) {
    // A TLS connection opens with a handshake record (22); a plain HTTP request opens with a
    // method's letters. Which answer such a peer gets is not the session's to say.
    unsigned char first = 0;
    // MSG_PEEK leaves the byte in the socket. A closed peer (n == 0) or a hard error still marks
    // the probe done and falls through to SSL_do_handshake, which reports the failure. For
    // example, "GET / HTTP/1.1" begins with 'G' and yields kTlsPlainHttp.
    const ssize_t n = ::recv(fd_, &first, 1, MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      return Step::kWantRead;
    probed_ = true;
    if (n == 1 && first >= 'A' && first <= 'Z') {
      error = kTlsPlainHttp;
      return Step::kFailed;
    }
  }
  // errno and the queue are cleared so that ErrorOf sees only this call's outcome.
  ERR_clear_error();
  errno = 0;
  const SigpipeHeld held(context_->KernelTls());
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    established_ = true;
    return Step::kDone;
  }
  switch (ErrorOf(result, error)) {
    case SSL_ERROR_WANT_READ:
      error = 0;
      return Step::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      error = 0;
      return Step::kWantWrite;
    case SSL_ERROR_SYSCALL:
      return Step::kFailed;
    default:
      break;
  }
  // Only a verifying client turns the verify result into a specific code; a server, or a failure
  // that is not about the certificate, gets kTlsHandshakeFailed.
  const long verified = SSL_get_verify_result(ssl_);
  if (!server_ && context_->Verifies() && verified != X509_V_OK) {
    last_detail = X509_verify_cert_error_string(verified);
    error = VerifyCode(verified);
  } else {
    error = kTlsHandshakeFailed;
  }
  return Step::kFailed;
}

// Calls SSL_read_ex until count bytes are in, each success adding n. Bytes gathered before a stop
// stay counted: for count 16384 with 5000 bytes available and then WANT_READ, the result is bytes
// 5000 and drained true. A syscall failure with errno 0 counts as the peer's end. A count of 0 or
// less returns at once.
TlsSession::ReadResult TlsSession::Read(char* buffer, int count) {
  const SigpipeHeld held(context_->KernelTls());  // a read may answer with an alert
  ReadResult r;
  while (r.bytes < count) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int result =
        SSL_read_ex(ssl_, buffer + r.bytes, static_cast<std::size_t>(count - r.bytes), &n);
    if (result == 1) {
      r.bytes += static_cast<int>(n);
      continue;
    }
    int error = 0;
    switch (ErrorOf(result, error)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        r.drained = true;
        return r;
      case SSL_ERROR_ZERO_RETURN:
        r.ended = true;
        return r;
      case SSL_ERROR_SYSCALL:
        if (errno == 0) {
          r.ended = true;
        } else {
          r.error = error;
        }
        return r;
      default:
        r.error = kTlsProtocol;
        return r;
    }
  }
  return r;
}

bool TlsSession::HasPending() const {
  return SSL_has_pending(ssl_) == 1;
}

// When nothing decrypted is held, a one-byte peek makes OpenSSL process a record without consuming
// data. A failed peek is swallowed, and the answer is whatever SSL_pending then reports, possibly
// 0.
int TlsSession::Available() {
  if (SSL_pending(ssl_) == 0) {
    char scrap;
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_peek_ex(ssl_, &scrap, 1, &n) != 1) ERR_clear_error();
  }
  return SSL_pending(ssl_);
}

// `more` is unused. Partial-write mode lets each SSL_write_ex take less than asked. If some bytes
// went before a block, their count is returned, e.g. 16384 of 100000; -1 with EAGAIN is returned
// only when nothing went.
ssize_t TlsSession::Send(const char* data, std::size_t count, bool /*more*/, int& error) {
  const SigpipeHeld held(context_->KernelTls());
  std::size_t done = 0;
  while (done < count) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int result = SSL_write_ex(ssl_, data + done, count - done, &n);
    if (result == 1) {
      done += n;
      continue;
    }
    switch (ErrorOf(result, error)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        if (done > 0) return static_cast<ssize_t>(done);
        error = EAGAIN;
        return -1;
      case SSL_ERROR_SYSCALL:
        return -1;
      default:
        error = kTlsProtocol;
        return -1;
    }
  }
  return static_cast<ssize_t>(done);
}

// Works only while kernel TLS carries sending, which is why SIGPIPE is always held. The offset
// `at` advances by the bytes sent. Failures other than a retry give errno, or EIO when errno is 0.
ssize_t TlsSession::SendFile(int file, off_t& at, std::size_t count, int& error) {
  if (!KernelSend()) {
    error = EINVAL;  // read and sent as records instead
    return -1;
  }
  ERR_clear_error();
  errno = 0;
  const SigpipeHeld held(true);
  const ossl_ssize_t n = SSL_sendfile(ssl_, file, at, count, 0);
  if (n >= 0) {
    at += n;
    return n;
  }
  const int kind = SSL_get_error(ssl_, static_cast<int>(n));
  if (kind == SSL_ERROR_WANT_WRITE || kind == SSL_ERROR_WANT_READ) {
    ERR_clear_error();
    error = EAGAIN;
    return -1;
  }
  error = errno != 0 ? errno : EIO;
  ERR_clear_error();
  return -1;
}

// shut_ is set before the attempt, so a close_notify that cannot be sent (a negative SSL_shutdown
// result) is dropped, never retried. Nothing is sent before the handshake has finished.
void TlsSession::Shutdown() {
  if (shut_) return;
  shut_ = true;
  ERR_clear_error();
  // Our close_notify only: the connection closes without waiting for the peer's.
  const SigpipeHeld held(context_->KernelTls());
  if (SSL_is_init_finished(ssl_) == 1 && SSL_shutdown(ssl_) < 0) ERR_clear_error();
}

std::string TlsSession::Protocol() const {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &name, &length);
  // nullptr means ALPN agreed on nothing.
  return name != nullptr ? std::string(reinterpret_cast<const char*>(name), length) : std::string();
}

// On a server, the name from the client's SNI; the empty text when none was given.
std::string TlsSession::ServerName() const {
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  return name != nullptr ? name : "";
}

// The context only allows kernel TLS. Whether OpenSSL turned it on for this connection's sending
// depends on the negotiated cipher, so the write BIO is asked each time.
bool TlsSession::KernelSend() const {
  return context_->KernelTls() && BIO_get_ktls_send(SSL_get_wbio(ssl_)) != 0;
}

}  // namespace detail
}  // namespace quorvin::net
