// WebSocket on the server, from the wire: a client of the test's own sends crafted frames over
// real sockets on 127.0.0.1 (on both bindings, some over TLS) to echoing routes and reads what
// comes back, case group by case group as the public conformance suites go: framing, pings,
// reserved bits and opcodes, fragmentation, UTF-8, close codes, limits, compression; then the
// upgrade's answers, and back-pressure both ways.
#include "quorvin/platform/web/websocket.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>
#include <zlib.h>

#include "quorvin/platform/core/deadline.h"
#include "quorvin/platform/net/application.h"
#include "quorvin/platform/web/websocket_frame.h"
#include "quorvin/quorvin.h"
#include "quorvin/server/server_module.h"

#include "raw_client.h"
#include "test_support.h"
#include "tls_support.h"

namespace quorvin {
namespace {

using namespace std::chrono_literals;
using testing::TestPki;
using testing::TlsClient;

constexpr std::size_t kEchoLimit = 2 * 1024 * 1024;  // the largest message /echo takes
constexpr std::size_t kSmallLimit = 1000;            // and /small
// The key of RFC 6455's example handshake, and its answer.
constexpr const char* kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  return net::Application::Instance().RunUntil(condition, limit);
}

// Runs `client` on a thread of its own while this thread runs the loop.
bool WithClient(const std::function<void()>& client, std::chrono::milliseconds limit = 60s) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    client();
    done = true;
  });
  const bool ended = RunUntil([&] { return done.load(); }, limit);
  t.join();
  return ended;
}

// ---- The client's end of the wire: a blocking socket, plain or TLS ----

struct PeerOptions {
  bool tls = false;
  int receive_buffer = 0;  // SO_RCVBUF before the connect; 0: the system's
  int send_buffer = 0;     // SO_SNDBUF likewise
  std::chrono::milliseconds timeout = 10s;
  std::chrono::milliseconds send_timeout = 10s;
};

class Peer {
 public:
  virtual ~Peer() = default;
  virtual bool Ok() const = 0;
  virtual bool Send(std::string_view bytes) = 0;
  // What comes next; empty when the connection ended or nothing came in time.
  virtual std::string Read() = 0;
  // Reads on to the connection's end, appending to `rest`: true when it ended, false when it
  // went quiet instead.
  virtual bool ReadToEnd(std::string& rest) = 0;
};

class PlainPeer final : public Peer {
 public:
  PlainPeer(int port, const PeerOptions& o) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto set_time = [this](int option, std::chrono::milliseconds t) {
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(t.count() / 1000);
      tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
      ::setsockopt(fd_, SOL_SOCKET, option, &tv, sizeof tv);
    };
    set_time(SO_RCVTIMEO, o.timeout);
    set_time(SO_SNDTIMEO, o.send_timeout);
    if (o.receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &o.receive_buffer, sizeof(int));
    if (o.send_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &o.send_buffer, sizeof(int));
    // A frame sent a byte at a time then leaves a byte at a time.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  ~PlainPeer() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Ok() const override { return fd_ >= 0; }

  bool Send(std::string_view bytes) override {
    while (!bytes.empty()) {
      const long n = SendOnce(bytes);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One send: the bytes it took, 0 when none went within the send timeout, -1 on an error.
  long SendOnce(std::string_view bytes) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return static_cast<long>(n);
  }

  std::string Read() override {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  bool ReadToEnd(std::string& rest) override {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        rest.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      return n == 0 || errno == ECONNRESET;
    }
  }

 private:
  int fd_ = -1;
};

class TlsPeer final : public Peer {
 public:
  TlsPeer(int port, const PeerOptions& o) : client_(port, ClientOptions(o)) {}

  bool Ok() const override { return client_.Ok(); }

  bool Send(std::string_view bytes) override { return client_.Send(bytes); }

  std::string Read() override { return client_.ReadSome(65536); }

  bool ReadToEnd(std::string& rest) override {
    bool closed = false;
    rest += client_.ReadAll(&closed);
    return closed;
  }

 private:
  static TlsClient::Options ClientOptions(const PeerOptions& o) {
    TlsClient::Options t;
    t.ca_file = TestPki::Get().ca;
    t.receive_buffer = o.receive_buffer;
    t.timeout = o.timeout;
    return t;
  }

  TlsClient client_;
};

std::unique_ptr<Peer> Connect(int port, const PeerOptions& o) {
  if (o.tls) return std::make_unique<TlsPeer>(port, o);
  return std::make_unique<PlainPeer>(port, o);
}

// ---- Frames as the client writes them, with nothing of the library's ----

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kRsv1 = 0x40;
constexpr std::uint8_t kRsv2 = 0x20;
constexpr std::uint8_t kRsv3 = 0x10;
constexpr std::uint8_t kCont = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBin = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xA;

// One frame. `b0` is its first byte whole (FIN, the RSV bits, the opcode), so that a case can
// send what a well-behaved client never would; `length` is the length its head declares when
// that is not the payload's (a head whose payload never comes).
std::string Frame(std::uint8_t b0, std::string_view payload, bool masked = true,
                  std::optional<std::uint64_t> length = std::nullopt) {
  const std::uint64_t n = length.value_or(payload.size());
  std::string f(1, static_cast<char>(b0));
  const std::uint8_t m = masked ? 0x80 : 0;
  if (n < 126) {
    f += static_cast<char>(m | n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(m | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
  }
  if (!masked) return f.append(payload);
  // No byte of the mask is zero: a reader that forgets to unmask shows it.
  static constexpr std::uint8_t kMask[4] = {0x37, 0xFA, 0x21, 0x3D};
  f.append(reinterpret_cast<const char*>(kMask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    f += static_cast<char>(payload[i] ^ kMask[i & 3]);
  return f;
}

std::string Text(std::string_view s) {
  return Frame(kFin | kText, s);
}

std::string Binary(std::string_view s) {
  return Frame(kFin | kBin, s);
}

std::string Ping(std::string_view s) {
  return Frame(kFin | kPing, s);
}

std::string Pong(std::string_view s) {
  return Frame(kFin | kPong, s);
}

std::string CodeBytes(std::uint16_t code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

std::string Close(std::uint16_t code, std::string_view reason = {}) {
  return Frame(kFin | kClose, CodeBytes(code).append(reason));
}

// `n` bytes of every value but in no simple repeat.
std::string Bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}

// `n` letters: text.
std::string Letters(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Messages compressed as a permessage-deflate client sends them: one raw deflate stream over
// them all (so that later ones refer back to earlier ones, as they may without
// client_no_context_takeover), each flushed, with the flush's last four bytes left off.
std::vector<std::string> Deflated(const std::vector<std::string>& messages) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::string> out;
  for (const std::string& m : messages) {
    std::string d(deflateBound(&z, static_cast<uLong>(m.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.data()));
    z.avail_in = static_cast<uInt>(m.size());
    z.next_out = reinterpret_cast<Bytef*>(d.data());
    z.avail_out = static_cast<uInt>(d.size());
    deflate(&z, Z_SYNC_FLUSH);
    d.resize(d.size() - z.avail_out - 4);
    out.push_back(std::move(d));
  }
  deflateEnd(&z);
  return out;
}

std::string Deflated(const std::string& message) {
  return Deflated(std::vector<std::string>{message})[0];
}

// ---- Frames as the client reads them ----

// A payload as a transcript shows it: short ones as they are (bytes outside ASCII in hex), long
// ones by their length and a hash.
std::string Show(std::string_view bytes) {
  std::string s;
  if (bytes.size() <= 40) {
    for (const char c : bytes) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x20 && u < 0x7F) {
        s += c;
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", u);
        s += hex;
      }
    }
    return s;
  }
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char text[64];
  std::snprintf(text, sizeof text, "<%zu bytes %016llx>", bytes.size(),
                static_cast<unsigned long long>(h));
  return text;
}

// A transcript's entry for a frame: "text:hello", "binary+z:..." (compressed), "pong:",
// "close:1002", "close:none".
std::string Got(std::string_view kind, std::string_view payload) {
  return std::string(kind) + ":" + Show(payload);
}

std::string Closed(std::uint16_t code) {
  return code == 1005 ? "close:none" : "close:" + std::to_string(code);
}

// Inflates the server's compressed messages: one raw stream, kept from message to message.
class Inflater {
 public:
  Inflater() { inflateInit2(&z_, -15); }

  ~Inflater() { inflateEnd(&z_); }

  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  std::optional<std::string> Inflate(std::string payload) {
    payload.append("\x00\x00\xff\xff", 4);
    z_.next_in = reinterpret_cast<Bytef*>(payload.data());
    z_.avail_in = static_cast<uInt>(payload.size());
    std::string out;
    char chunk[16384];
    while (z_.avail_in > 0) {
      z_.next_out = reinterpret_cast<Bytef*>(chunk);
      z_.avail_out = sizeof chunk;
      const int rc = inflate(&z_, Z_SYNC_FLUSH);
      out.append(chunk, sizeof chunk - z_.avail_out);
      if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
      if (rc == Z_BUF_ERROR && z_.avail_out > 0) break;
    }
    return out;
  }

 private:
  z_stream z_{};
};

struct ServerFrame {
  std::uint8_t b0 = 0;
  bool masked = false;
  std::string payload;

  std::uint8_t Opcode() const { return b0 & 0x0F; }
};

// The client's side of a WebSocket conversation, over a peer.
class WsClient {
 public:
  explicit WsClient(Peer& peer) : peer_(peer) {}

  // Sends the upgrade request for `path` with `headers` (each line ending in CR LF), and
  // `behind` in the same write; gives the answer's head ("" when none came).
  std::string Upgrade(std::string_view path, std::string_view headers = {},
                      std::string_view behind = {}) {
    std::string request =
        "GET " + std::string(path) +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: " +
        kSampleKey + "\r\nSec-WebSocket-Version: 13\r\n";
    request.append(headers).append("\r\n").append(behind);
    return peer_.Send(request) ? ReadHead() : std::string();
  }

  // The head of an HTTP answer.
  std::string ReadHead() {
    std::size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return {};
    }
    std::string head = buffered_.substr(0, end + 4);
    buffered_.erase(0, end + 4);
    return head;
  }

  // The next frame; false when the connection ended (or went quiet) before a whole one.
  bool Next(ServerFrame& f) {
    if (!Have(2)) return false;
    const auto b1 = static_cast<std::uint8_t>(buffered_[1]);
    f.b0 = static_cast<std::uint8_t>(buffered_[0]);
    f.masked = (b1 & 0x80) != 0;
    std::uint64_t length = b1 & 0x7F;
    std::size_t head = 2;
    if (length == 126) head = 4;
    if (length == 127) head = 10;
    if (f.masked) head += 4;
    if (!Have(head)) return false;
    if (length >= 126) {
      const std::size_t end = length == 126 ? 4 : 10;
      length = 0;
      for (std::size_t i = 2; i < end; ++i)
        length = (length << 8) | static_cast<std::uint8_t>(buffered_[i]);
    }
    if (length > 64 * 1024 * 1024 || !Have(head + length)) return false;
    f.payload = buffered_.substr(head, length);
    if (f.masked) {
      for (std::size_t i = 0; i < f.payload.size(); ++i)
        f.payload[i] ^= buffered_[head - 4 + (i & 3)];
    }
    buffered_.erase(0, head + length);
    return true;
  }

  // A frame in a transcript's words.
  std::string Describe(const ServerFrame& f) {
    if (f.masked) return "a masked frame";
    static const char* const kNames[16] = {"cont", "text", "binary", "op3",  "op4",  "op5",
                                           "op6",  "op7",  "close",  "ping", "pong", "opB",
                                           "opC",  "opD",  "opE",    "opF"};
    std::string kind = kNames[f.Opcode()];
    if ((f.b0 & kFin) == 0) kind += "(no fin)";
    if ((f.b0 & (kRsv2 | kRsv3)) != 0) kind += "(rsv)";
    if (f.Opcode() == kClose) {
      if (f.payload.empty()) return "close:none";
      if (f.payload.size() == 1) return "close:one byte";
      return Closed(static_cast<std::uint16_t>((static_cast<std::uint8_t>(f.payload[0]) << 8) |
                                               static_cast<std::uint8_t>(f.payload[1])));
    }
    if ((f.b0 & kRsv1) != 0) {
      const std::optional<std::string> inflated = inflater_.Inflate(f.payload);
      return inflated ? Got(kind + "+z", *inflated) : kind + "+z: does not inflate";
    }
    return Got(kind, f.payload);
  }

  std::string TakeBuffered() { return std::exchange(buffered_, std::string()); }

 private:
  bool Have(std::size_t n) {
    while (buffered_.size() < n) {
      if (!Fill()) return false;
    }
    return true;
  }

  bool Fill() {
    const std::string more = peer_.Read();
    buffered_ += more;
    return !more.empty();
  }

  Peer& peer_;
  std::string buffered_;
  Inflater inflater_;
};

// ---- The server: echoing routes, and what they heard ----

struct Heard {
  int opens = 0;
  int messages = 0;
  std::vector<std::string> errors;
  int closes = 0;
  int close_code = 0;
  std::string close_reason;
  bool told_to_wait = false;      // a send returned false
  std::size_t most_buffered = 0;  // the most that waited for the client after a send

  void Sent(const WebSocket& ws, bool ok) {
    told_to_wait = told_to_wait || !ok;
    most_buffered = std::max(most_buffered, ws.Buffered());
  }
};

// Routes: /echo (each message back as it came; subprotocols echo.v2 and echo.v1, compression,
// messages up to kEchoLimit), /small (the same up to kSmallLimit), /closer (closes with 4000
// "bye" on the first message), /flood (sends 256 KiB messages for as long as it is open,
// whatever Send says); and /action, a web action of any method that accepts the upgrade itself.
class WsServer {
 public:
  static constexpr std::size_t kFloodChunk = 256 * 1024;

  WsServer(Binding binding, bool tls) : server_(site_.Str(), binding) {
    if (tls) {
      server_.Module().TLSCertificate = TestPki::Get().cert;
      server_.Module().TLSKey = TestPki::Get().key;
    }
    const auto echo = [this](WebSocket& ws, std::string_view m, bool text) {
      ++heard.messages;
      heard.Sent(ws, text ? ws.Send(m) : ws.SendBinary(m));
    };
    WebSocketRoute route = Observed({});
    route.message = echo;
    route.accept = {
        .protocols = {"echo.v2", "echo.v1"}, .deflate = true, .max_message = kEchoLimit};
    server_.WebSocket("/echo", route);
    route.accept = {.protocols = {}, .deflate = true, .max_message = kSmallLimit};
    server_.WebSocket("/small", route);

    route = Observed({});
    route.message = [this](WebSocket& ws, std::string_view, bool) {
      ++heard.messages;
      ws.Close(4000, "bye");
    };
    server_.WebSocket("/closer", route);

    route = Observed({});
    const auto open = route.open;
    route.open = [this, open](WebSocket& ws, const Request& request) {
      open(ws, request);
      flood_ = ws;
      pump_.After(0ms);
    };
    server_.WebSocket("/flood", route);
    pump_.OnDue = [this] {
      if (!flood_.Open()) return;
      heard.Sent(flood_, flood_.SendBinary(flood_chunk_));
      pump_.After(1ms);
    };
    // A web action of any method that accepts the upgrade itself.
    server_.Any("/action", [this](const Request&, Response& response) {
      const std::shared_ptr<web::TWebSocket> socket = response.Web().AcceptWebSocket();
      if (!socket) return;  // the answer says why
      ++heard.opens;
      socket->OnClose = [this](std::uint16_t code, std::string_view reason) {
        ++heard.closes;
        heard.close_code = code;
        heard.close_reason = reason;
      };
    });
    port_ = server_.Listen(0);
  }

  int Port() const { return port_; }

  Heard heard;

 private:
  WebSocketRoute Observed(WebSocketRoute route) {
    route.open = [this](WebSocket&, const Request&) { ++heard.opens; };
    route.error = [this](WebSocket&, std::string_view error) { heard.errors.emplace_back(error); };
    route.close = [this](WebSocket&, int code, std::string_view reason) {
      ++heard.closes;
      heard.close_code = code;
      heard.close_reason = reason;
    };
    return route;
  }

  testing::TempDir site_;
  const std::string flood_chunk_ = Bytes(kFloodChunk);
  WebSocket flood_;
  platform::Deadline pump_;
  Server server_;
  int port_ = 0;
};

// ---- The case table ----

// How a conversation ends.
enum class Ends {
  kClientCloses,  // after the answers the client closes with 1000, and the server answers
  kServerCloses,  // the server closes (a fault of the client's, or the route's wish); the client
                  // answers
  kClientClosed,  // what the client sends ends with its close, and the server answers
};

struct WireCase {
  std::string name;
  std::string send;                    // what the client sends once upgraded
  std::vector<std::string> answers{};  // the frames that come back before any close
  // The code of the server's close frame (1005: one with no code), and what the route's close
  // callback hears.
  std::uint16_t close = 1000;
  Ends ends = Ends::kClientCloses;
  std::string path = "/echo";
  std::string headers{};         // more request headers
  bool byte_at_a_time = false;   // each byte its own send
  bool behind_request = false;   // in the same write as the upgrade request
  bool tls = false;              // run over TLS too
  const char* reason = nullptr;  // the reason the server's close must carry (null: any)
  // The reason the route's close callback hears: the one in the first close frame it received
  // (null: any).
  const char* heard_reason = nullptr;
};

constexpr const char* kOfferDeflate = "Sec-WebSocket-Extensions: permessage-deflate\r\n";

WireCase Fault(std::string name, std::string send, std::uint16_t code,
               std::vector<std::string> answers = {}) {
  return {.name = std::move(name),
          .send = std::move(send),
          .answers = std::move(answers),
          .close = code,
          .ends = Ends::kServerCloses};
}

std::vector<WireCase> WireCases() {
  std::vector<WireCase> cases;
  const auto add = [&cases](WireCase c) { cases.push_back(std::move(c)); };

  // Framing: each length form at its edges, text and binary.
  for (const std::size_t n : {0, 125, 126, 127, 65535, 65536, 1024 * 1024 + 1}) {
    const bool tls = n == 0 || n == 65536 || n > 65536;
    add({.name = "TextOf" + std::to_string(n),
         .send = Text(Letters(n)),
         .answers = {Got("text", Letters(n))},
         .tls = tls});
    add({.name = "BinaryOf" + std::to_string(n),
         .send = Binary(Bytes(n)),
         .answers = {Got("binary", Bytes(n))}});
  }
  add({.name = "SplitAtEveryByte",
       .send = Text("split") + Frame(kText, "at every") + Frame(kFin | kCont, " byte"),
       .answers = {Got("text", "split"), Got("text", "at every byte")},
       .byte_at_a_time = true,
       .tls = true});
  add({.name = "ManyInOneWrite",
       .send = Text("one") + Binary("two") + Text("three"),
       .answers = {Got("text", "one"), Got("binary", "two"), Got("text", "three")}});
  add({.name = "FramesBehindTheRequest",
       .send = Text("early") + Ping("p"),
       .answers = {Got("text", "early"), Got("pong", "p")},
       .behind_request = true,
       .tls = true});
  add({.name = "AllOfItBehindTheRequest",
       .send = Text("early") + Close(1000),
       .answers = {Got("text", "early")},
       .ends = Ends::kClientClosed,
       .behind_request = true});
  add(Fault("Unmasked", Frame(kFin | kText, "plain", false), 1002));
  add(Fault("LengthBeyond63Bits", Frame(kFin | kBin, "", true, 1ull << 63), 1002));

  // Pings and pongs.
  add({.name = "PingAnswered",
       .send = Ping("hello"),
       .answers = {Got("pong", "hello")},
       .tls = true});
  add({.name = "EmptyPingAnswered", .send = Ping(""), .answers = {Got("pong", "")}});
  add({.name = "PingOf125Answered",
       .send = Ping(Bytes(125)),
       .answers = {Got("pong", Bytes(125))}});
  add(Fault("PingOf126", Ping(Bytes(126)), 1002));
  add({.name = "UnsolicitedPongIgnored",
       .send = Pong("unasked") + Text("after"),
       .answers = {Got("text", "after")}});
  add({.name = "TenPingsAnsweredInOrder",
       .send =
           [] {
             std::string s;
             for (int i = 0; i < 10; ++i) s += Ping("p" + std::to_string(i));
             return s;
           }(),
       .answers =
           [] {
             std::vector<std::string> a;
             for (int i = 0; i < 10; ++i) a.push_back(Got("pong", "p" + std::to_string(i)));
             return a;
           }()});

  // Reserved bits and opcodes; the echo of what came first still goes out.
  add(Fault("Rsv1WithNoExtension", Frame(kFin | kRsv1 | kText, "x"), 1002));
  add(Fault("Rsv2", Frame(kFin | kRsv2 | kText, "x"), 1002));
  add(Fault("Rsv3AfterAMessage", Text("first") + Frame(kFin | kRsv3 | kBin, "x"), 1002,
            {Got("text", "first")}));
  add(Fault("Rsv1OnAPing", Frame(kFin | kRsv1 | kPing, "x"), 1002, {}));
  for (const std::uint8_t op : {0x3, 0x7, 0xB, 0xF}) {
    char name[32];
    std::snprintf(name, sizeof name, "Opcode%X", op);
    add(Fault(name, Text("first") + Frame(static_cast<std::uint8_t>(kFin | op), "x"), 1002,
              {Got("text", "first")}));
  }

  // Fragmentation.
  add({.name = "FragmentsJoined",
       .send = Frame(kText, "frag") + Frame(kCont, "men") + Frame(kFin | kCont, "ted"),
       .answers = {Got("text", "fragmented")}});
  add({.name = "EmptyFragmentsJoined",
       .send = Frame(kBin, "") + Frame(kCont, "") + Frame(kFin | kCont, ""),
       .answers = {Got("binary", "")}});
  add({.name = "PingsBetweenFragments",
       .send =
           Frame(kBin, "a") + Ping("1") + Frame(kCont, "b") + Ping("2") + Frame(kFin | kCont, "c"),
       .answers = {Got("pong", "1"), Got("pong", "2"), Got("binary", "abc")},
       .tls = true});
  add(Fault("ContinuationWithNoStart", Frame(kFin | kCont, "x"), 1002));
  add(Fault("ContinuationAfterTheEnd", Text("a") + Frame(kFin | kCont, "x"), 1002,
            {Got("text", "a")}));
  add(Fault("NewMessageInsideAFragmentedOne", Frame(kText, "a") + Text("b"), 1002));
  add(Fault("FragmentedPing", Frame(kPing, "a") + Frame(kFin | kCont, "b"), 1002));
  add(Fault("FragmentedClose", Frame(kClose, CodeBytes(1000)) + Frame(kFin | kCont, ""), 1002));

  // UTF-8 of text messages, and only of those.
  const std::string kappa = "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5";  // a Greek word
  add({.name = "MultiByteText",
       .send = Text(kappa) + Text("\xf0\x9d\x84\x9e\xf4\x8f\xbf\xbf"),
       .answers = {Got("text", kappa), Got("text", "\xf0\x9d\x84\x9e\xf4\x8f\xbf\xbf")},
       .tls = true});
  add({.name = "CharacterSplitBetweenFragments",
       .send = Frame(kText, "\xce") + Frame(kCont, "\xba\xe1") + Frame(kFin | kCont, "\xbd\xb9"),
       .answers = {Got("text", "\xce\xba\xe1\xbd\xb9")}});
  add({.name = "BinaryIsNotText",
       .send = Binary("\xff\xfe\xed\xa0\x80"),
       .answers = {Got("binary", "\xff\xfe\xed\xa0\x80")}});
  add(Fault("Surrogate", Text(kappa + "\xed\xa0\x80" + "edited"), 1007));
  add(Fault("Overlong", Text("\xc0\xaf"), 1007));
  add(Fault("BeyondU10FFFF", Text("\xf4\x90\x80\x80"), 1007));
  add(Fault("TextEndsInsideACharacter", Text("ab\xce"), 1007));
  add(Fault("InvalidOnlyOnceJoined", Frame(kText, kappa + "\xed") + Frame(kFin | kCont, "\xa0\x80"),
            1007));
  add(Fault("FragmentsEndInsideACharacter", Frame(kText, "a") + Frame(kFin | kCont, "\xf0\x9d\x84"),
            1007));

  // Close codes: those a peer may send are answered with the same; the others are a fault.
  for (const std::uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013,
                                   1014, 3000, 3999, 4000, 4999}) {
    add({.name = "CloseWith" + std::to_string(code),
         .send = Close(code, "reason"),
         .close = code,
         .ends = Ends::kClientClosed,
         .heard_reason = "reason"});
  }
  add({.name = "CloseWithNoCode",
       .send = Frame(kFin | kClose, ""),
       .close = 1005,
       .ends = Ends::kClientClosed});
  add({.name = "CloseWithLongestReason",
       .send = Close(1000, Letters(123)),
       .close = 1000,
       .ends = Ends::kClientClosed});
  add({.name = "NothingAfterTheClose",
       .send = Close(1000) + Text("late"),
       .close = 1000,
       .ends = Ends::kClientClosed});
  for (const std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
    add(Fault("CloseWith" + std::to_string(code) + "Refused", Close(code), 1002));
  }
  add(Fault("CloseOfOneByte", Frame(kFin | kClose, "\x03"), 1002));
  add(Fault("CloseReasonTooLong", Close(1000, Letters(124)), 1002));
  add(Fault("CloseReasonNotUtf8", Close(1000, "\xce\xba\xff"), 1007));
  add({.name = "ServerCloses",
       .send = Text("close, please"),
       .close = 4000,
       .ends = Ends::kServerCloses,
       .path = "/closer",
       .tls = true,
       .reason = "bye",
       .heard_reason = ""});

  // The message limit: the length in a frame's head says it, before any payload comes.
  add({.name = "AtTheLimit",
       .send = Binary(Bytes(kSmallLimit)),
       .answers = {Got("binary", Bytes(kSmallLimit))},
       .path = "/small"});
  WireCase over = Fault("OverTheLimit", Binary(Bytes(kSmallLimit + 1)), 1009);
  over.path = "/small";
  add(over);
  WireCase fragments = Fault("FragmentsOverTheLimit",
                             Frame(kText, Letters(600)) + Frame(kFin | kCont, Letters(401)), 1009);
  fragments.path = "/small";
  add(fragments);
  add(Fault("HeadClaimsATerabyte", Frame(kFin | kBin, "", true, 1ull << 40), 1009));

  // permessage-deflate.
  const std::string kLong = "a compressed message, a compressed message, and more of it";
  const std::vector<std::string> pair = Deflated({kLong, kLong});
  add({.name = "CompressedEchoed",
       .send = Frame(kFin | kRsv1 | kText, pair[0]) + Frame(kFin | kRsv1 | kText, pair[1]) +
               Text("plain too"),
       .answers = {Got("text+z", kLong), Got("text+z", kLong), Got("text", "plain too")},
       .headers = kOfferDeflate,
       .tls = true});
  const std::string compressed = Deflated(kLong);
  add({.name = "CompressedInFragments",
       .send = Frame(kRsv1 | kBin, compressed.substr(0, 7)) + Ping("between") +
               Frame(kFin | kCont, compressed.substr(7)),
       .answers = {Got("pong", "between"), Got("binary+z", kLong)},
       .headers = kOfferDeflate});
  add({.name = "ShortEchoGoesUncompressed",
       .send = Frame(kFin | kRsv1 | kText, Deflated("short")),
       .answers = {Got("text", "short")},
       .headers = kOfferDeflate});
  WireCase rsv1_cont = Fault("Rsv1OnAContinuation",
                             Frame(kRsv1 | kText, compressed.substr(0, 7)) +
                                 Frame(kFin | kRsv1 | kCont, compressed.substr(7)),
                             1002);
  rsv1_cont.headers = kOfferDeflate;
  add(rsv1_cont);
  WireCase not_deflate =
      Fault("CompressedNotDeflate", Frame(kFin | kRsv1 | kBin, "\xff\xff\xff\xff"), 1007);
  not_deflate.headers = kOfferDeflate;
  add(not_deflate);
  WireCase not_text =
      Fault("CompressedNotUtf8", Frame(kFin | kRsv1 | kText, Deflated("ab\xed\xa0\x80")), 1007);
  not_text.headers = kOfferDeflate;
  add(not_text);
  add({.name = "CompressedAtTheLimit",
       .send = Frame(kFin | kRsv1 | kBin, Deflated(std::string(kSmallLimit, 'z'))),
       .answers = {Got("binary+z", std::string(kSmallLimit, 'z'))},
       .path = "/small",
       .headers = kOfferDeflate});
  WireCase small_bomb =
      Fault("CompressedOverTheLimit",
            Frame(kFin | kRsv1 | kBin, Deflated(std::string(kSmallLimit + 1, 'z'))), 1009);
  small_bomb.path = "/small";
  small_bomb.headers = kOfferDeflate;
  add(small_bomb);
  // A few kilobytes that inflate to twice the limit.
  WireCase bomb =
      Fault("CompressedBomb",
            Frame(kFin | kRsv1 | kBin, Deflated(std::string(2 * kEchoLimit, '\0'))), 1009);
  bomb.headers = kOfferDeflate;
  bomb.tls = true;
  add(bomb);
  return cases;
}

const std::vector<WireCase>& AllCases() {
  static const std::vector<WireCase> cases = WireCases();
  return cases;
}

struct WireRun {
  Binding binding;
  bool tls;
  const WireCase* c;
};

std::vector<WireRun> Runs(bool tls) {
  std::vector<WireRun> runs;
  for (const Binding b : {Binding::kScktComp, Binding::kDWinsock}) {
    for (const WireCase& c : AllCases()) {
      if (!tls || c.tls) runs.push_back({b, tls, &c});
    }
  }
  return runs;
}

void PrintTo(const WireRun& run, std::ostream* os) {
  *os << run.c->name << (run.tls ? " over TLS" : "");
}

std::string BindingName(Binding b) {
  return b == Binding::kScktComp ? "ScktComp" : "DWinsock";
}

struct Conversation {
  std::string head;                     // the upgrade's answer
  std::vector<std::string> transcript;  // each frame the client read, then how the connection ended
  std::string close_reason;
};

// Plays a case's client: upgrade, send, read the answers, close as the case says, read to the end.
Conversation Converse(int port, const WireCase& c, bool tls) {
  Conversation r;
  const std::unique_ptr<Peer> peer = Connect(port, {.tls = tls});
  if (!peer->Ok()) {
    r.transcript.push_back("no connection");
    return r;
  }
  WsClient ws(*peer);
  r.head = ws.Upgrade(c.path, c.headers, c.behind_request ? c.send : "");
  if (r.head.rfind("HTTP/1.1 101 ", 0) != 0) {
    r.transcript.push_back("no upgrade");
    return r;
  }
  if (c.byte_at_a_time) {
    for (const char b : c.send) {
      if (!peer->Send(std::string_view(&b, 1))) break;
    }
  } else if (!c.behind_request) {
    peer->Send(c.send);
  }
  bool closed = false;
  ServerFrame f;
  for (std::size_t i = 0; i < c.answers.size() && !closed && ws.Next(f); ++i) {
    r.transcript.push_back(ws.Describe(f));
    closed = f.Opcode() == kClose;
  }
  if (!closed && c.ends == Ends::kClientCloses) peer->Send(Close(1000));
  while (!closed && ws.Next(f)) {
    r.transcript.push_back(ws.Describe(f));
    if (f.Opcode() != kClose) continue;
    closed = true;
    if (f.payload.size() > 2) r.close_reason = f.payload.substr(2);
    web::websocket::Utf8Validator utf8;
    if (!utf8.Feed(r.close_reason) || !utf8.Complete())
      r.transcript.push_back("a close reason that is not UTF-8");
    // The client answers a close it did not start with the same code.
    if (c.ends == Ends::kServerCloses) peer->Send(Frame(kFin | kClose, f.payload.substr(0, 2)));
  }
  std::string rest = ws.TakeBuffered();
  const bool ended = peer->ReadToEnd(rest);
  r.transcript.push_back(!rest.empty() ? "bytes after the close: " + Show(rest)
                         : ended       ? "end"
                                       : "no end");
  return r;
}

class WebSocketConformance : public ::testing::TestWithParam<WireRun> {};

TEST_P(WebSocketConformance, AnswersAsTheProtocolSays) {
  const WireCase& c = *GetParam().c;
  WsServer server(GetParam().binding, GetParam().tls);
  Conversation got;
  ASSERT_TRUE(WithClient([&] { got = Converse(server.Port(), c, GetParam().tls); }));
  std::vector<std::string> expected = c.answers;
  expected.push_back(Closed(c.close));
  expected.push_back("end");
  EXPECT_EQ(got.transcript, expected) << got.head;
  if (c.reason != nullptr) {
    EXPECT_EQ(got.close_reason, c.reason);
  }

  // The route hears of the end once, with the closing handshake's code, and of an error only
  // when the client was at fault.
  EXPECT_TRUE(RunUntil([&] { return server.heard.closes > 0; }))
      << "the route never heard of the end";
  EXPECT_EQ(server.heard.closes, 1);
  EXPECT_EQ(server.heard.close_code, c.close);
  const bool fault = c.ends == Ends::kServerCloses && c.path != "/closer";
  std::string errors;
  for (const std::string& e : server.heard.errors) errors += e + "\n";
  EXPECT_EQ(!server.heard.errors.empty(), fault) << errors;
  if (c.heard_reason != nullptr) {
    EXPECT_EQ(server.heard.close_reason, c.heard_reason);
  }
}

INSTANTIATE_TEST_SUITE_P(Plain, WebSocketConformance, ::testing::ValuesIn(Runs(false)),
                         [](const auto& param_info) {
                           return BindingName(param_info.param.binding) + param_info.param.c->name;
                         });
INSTANTIATE_TEST_SUITE_P(Tls, WebSocketConformance, ::testing::ValuesIn(Runs(true)),
                         [](const auto& param_info) {
                           return BindingName(param_info.param.binding) + param_info.param.c->name;
                         });

// ---- The upgrade's answers ----

struct UpgradeRequest {
  const char* method = "GET";
  const char* path = "/echo";
  const char* version = "HTTP/1.1";
  const char* upgrade = "websocket";  // a header left out when null
  const char* connection = "Upgrade";
  const char* key = kSampleKey;
  const char* ws_version = "13";
  const char* extra = "";  // more header lines

  std::string Text() const {
    std::string r = std::string(method) + " " + path + " " + version + "\r\nHost: 127.0.0.1\r\n";
    const auto header = [&r](const char* name, const char* value) {
      if (value != nullptr) r += std::string(name) + ": " + value + "\r\n";
    };
    header("Upgrade", upgrade);
    header("Connection", connection);
    header("Sec-WebSocket-Key", key);
    header("Sec-WebSocket-Version", ws_version);
    return r + extra + "\r\n";
  }
};

struct UpgradeCase {
  const char* name;
  UpgradeRequest request;
  int status;
  const char* header = nullptr;  // a header the answer must carry, with `value` ("": absent)
  const char* value = "";
};

const UpgradeCase kUpgradeCases[] = {
    {"Accepted", {}, 101, "Sec-WebSocket-Accept", kSampleAccept},
    {"TokensInListsAnyCase",
     {.upgrade = "WebSocket", .connection = "keep-alive, upgrade"},
     101,
     "Upgrade",
     "websocket"},
    {"PlainGet",
     {.upgrade = nullptr, .connection = nullptr, .key = nullptr, .ws_version = nullptr},
     426,
     "Upgrade",
     "websocket"},
    {"OtherVersion", {.ws_version = "8"}, 426, "Sec-WebSocket-Version", "13"},
    {"NoVersion", {.ws_version = nullptr}, 426, "Sec-WebSocket-Version", "13"},
    {"KeyOfTenBytes", {.key = "dGhlIHNhbXBsZQ=="}, 400},
    {"KeyNotBase64", {.key = "dGhl*HNhbXBsZSBub25jZQ=="}, 400},
    {"NoKey", {.key = nullptr}, 400},
    {"ConnectionWithoutUpgrade", {.connection = "keep-alive"}, 400},
    // A route takes GET only; a web action may take any method, but the upgrade wants GET.
    {"PostToARoute", {.method = "POST"}, 405, "Allow", "GET, HEAD"},
    {"PostToAnAction", {.method = "POST", .path = "/action"}, 400},
    {"GetToAnAction", {.path = "/action"}, 101, "Upgrade", "websocket"},
    {"Http10", {.version = "HTTP/1.0"}, 400},
    {"SubprotocolChosen",
     {.extra = "Sec-WebSocket-Protocol: chat, echo.v1\r\n"},
     101,
     "Sec-WebSocket-Protocol",
     "echo.v1"},
    {"NoSubprotocolKnown",
     {.extra = "Sec-WebSocket-Protocol: chat\r\n"},
     101,
     "Sec-WebSocket-Protocol",
     ""},
    {"DeflateAgreed",
     {.extra = "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"},
     101,
     "Sec-WebSocket-Extensions",
     "permessage-deflate"},
    {"DeflateWithoutContextTakeover",
     {.extra = "Sec-WebSocket-Extensions: x-webkit-deflate-frame, permessage-deflate; "
               "server_no_context_takeover; "
               "client_no_context_takeover\r\n"},
     101,
     "Sec-WebSocket-Extensions",
     "permessage-deflate; server_no_context_takeover; client_no_context_takeover"},
    {"DeflateOfferPassedOver",
     {.extra = "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=8\r\n"},
     101,
     "Sec-WebSocket-Extensions",
     ""},
    {"NoDeflateOffered", {}, 101, "Sec-WebSocket-Extensions", ""},
};

void PrintTo(const UpgradeCase& c, std::ostream* os) {
  *os << c.name;
}

class WebSocketUpgrade : public ::testing::TestWithParam<std::tuple<Binding, UpgradeCase>> {};

TEST_P(WebSocketUpgrade, AnswersTheRequest) {
  const auto& [binding, c] = GetParam();
  WsServer server(binding, false);
  std::string head;
  ASSERT_TRUE(WithClient([&, &c = c] {
    const std::unique_ptr<Peer> peer = Connect(server.Port(), {});
    WsClient ws(*peer);
    if (peer->Send(c.request.Text())) head = ws.ReadHead();
  }));
  const testing::ParsedAnswer answer = testing::ParseAnswer(head);
  EXPECT_EQ(answer.status_line.substr(8, 4), " " + std::to_string(c.status)) << head;
  if (c.header != nullptr) {
    EXPECT_EQ(answer.Header(c.header), c.value) << head;
  }
  if (c.status == 101) {
    EXPECT_EQ(answer.Header("Connection"), "Upgrade") << head;
    EXPECT_EQ(answer.Header("Sec-WebSocket-Accept"), kSampleAccept) << head;
    // The client's leaving without a close is the end the route hears of.
    EXPECT_TRUE(RunUntil([&] { return server.heard.closes > 0; }));
    EXPECT_EQ(server.heard.close_code, 1006);
  } else {
    EXPECT_EQ(server.heard.opens, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(, WebSocketUpgrade,
                         ::testing::Combine(::testing::Values(Binding::kScktComp,
                                                              Binding::kDWinsock),
                                            ::testing::ValuesIn(kUpgradeCases)),
                         [](const auto& param_info) {
                           return BindingName(std::get<0>(param_info.param)) +
                                  std::get<1>(param_info.param).name;
                         });

// ---- Back-pressure ----

struct Variant {
  Binding binding;
  bool tls;
};

class WebSocketSlowReader : public ::testing::TestWithParam<Variant> {};

// The route sends on whatever Send says, to a client that never reads: Send says to wait, and
// once megabytes wait the server cuts the client off rather than hold more.
TEST_P(WebSocketSlowReader, AProgramThatSendsOnIsCutOff) {
  WsServer server(GetParam().binding, GetParam().tls);
  std::atomic<bool> release{false};
  std::string head;
  std::thread client([&] {
    const std::unique_ptr<Peer> peer =
        Connect(server.Port(), {.tls = GetParam().tls, .receive_buffer = 4096});
    WsClient ws(*peer);
    head = ws.Upgrade("/flood");
    release.wait(false);
  });
  EXPECT_TRUE(RunUntil([&] { return server.heard.closes > 0; }, 60s));
  release = true;
  release.notify_one();
  client.join();
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 101");
  EXPECT_TRUE(server.heard.told_to_wait);
  ASSERT_EQ(server.heard.errors.size(), 1u);
  EXPECT_NE(server.heard.errors[0].find("does not read"), std::string::npos)
      << server.heard.errors[0];
  EXPECT_EQ(server.heard.close_code, 1006);
  EXPECT_LE(server.heard.most_buffered, web::TWebSocket::kQueueLimit + WsServer::kFloodChunk + 14);
}

INSTANTIATE_TEST_SUITE_P(
    , WebSocketSlowReader,
    ::testing::Values(Variant{Binding::kScktComp, false}, Variant{Binding::kDWinsock, false},
                      Variant{Binding::kScktComp, true}, Variant{Binding::kDWinsock, true}),
    [](const auto& param_info) {
      return BindingName(param_info.param.binding) + (param_info.param.tls ? "Tls" : "Plain");
    });

class WebSocketFlood : public ::testing::TestWithParam<Binding> {};

// Message `i` of the flood: its number, then bytes.
std::string FloodMessage(std::size_t i, std::size_t size) {
  std::string m = Bytes(size);
  std::snprintf(m.data(), 12, "%010zu", i);
  return m;
}

// A client that sends message after message and reads none of the echoes: the server's queue
// fills, it stops reading, and the client's sends stall in the network instead of the server
// holding what it sends. Once the client reads, everything flows again and every echo comes.
TEST_P(WebSocketFlood, AClientThatDoesNotReadIsHeldBackAndThenServed) {
  constexpr std::size_t kSize = 16 * 1024;
  constexpr std::size_t kCount = 2048;  // 32 MiB: far more than the sockets' buffers hold
  WsServer server(GetParam(), false);
  std::string head;
  std::atomic<bool> reading{false};  // the reader may start
  bool stalled = false;              // a send stalled before the client read anything
  std::size_t echoed = 0;
  std::size_t wrong = 0;
  std::vector<std::string> end;
  ASSERT_TRUE(WithClient(
      [&] {
        PlainPeer peer(server.Port(),
                       {.receive_buffer = 16 * 1024, .send_buffer = 64 * 1024, .send_timeout = 1s});
        WsClient ws(peer);
        head = ws.Upgrade("/echo");
        // Reads only once the sends have stalled.
        std::thread reader([&] {
          reading.wait(false);
          ServerFrame f;
          while (echoed + wrong < kCount && ws.Next(f)) {
            (f.payload == FloodMessage(echoed + wrong, kSize) ? echoed : wrong) += 1;
          }
          while (ws.Next(f)) end.push_back(ws.Describe(f));
        });
        for (std::size_t i = 0; i < kCount; ++i) {
          const std::string frame = Binary(FloodMessage(i, kSize));
          for (std::size_t at = 0; at < frame.size();) {
            const long n = peer.SendOnce(std::string_view(frame).substr(at));
            if (n < 0) break;
            at += static_cast<std::size_t>(n);
            if (n == 0 && !reading) {
              stalled = true;
              reading = true;
              reading.notify_one();
            }
          }
        }
        peer.Send(Close(1000));
        reading = true;
        reading.notify_one();
        reader.join();
      },
      120s));
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 101");
  EXPECT_TRUE(stalled);
  EXPECT_EQ(echoed, kCount);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(end, std::vector<std::string>{"close:1000"});
  // What waited for the client: never much more than the high-water mark and one read's worth
  // of echoes (the connection reads 64 KiB at a time).
  EXPECT_LE(server.heard.most_buffered, web::TWebSocket::kHighWater + 64 * 1024 + 1024);
  EXPECT_TRUE(RunUntil([&] { return server.heard.closes > 0; }));
  EXPECT_EQ(server.heard.close_code, 1000);
}

INSTANTIATE_TEST_SUITE_P(, WebSocketFlood,
                         ::testing::Values(Binding::kScktComp, Binding::kDWinsock),
                         [](const auto& param_info) { return BindingName(param_info.param); });

}  // namespace
}  // namespace quorvin
