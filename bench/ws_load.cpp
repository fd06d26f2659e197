// ws_load: the bench's own WebSocket client, so that an echo server can be measured without a
// load tool that does more (or less) than a WebSocket client has to. One thread, one epoll set.
//
// Load (the default): opens --connections connections, completes each one's opening handshake,
// then every connection sends one masked message of --size bytes, waits for its echo, checks
// its type, length and bytes, and sends the next: one message in flight per connection, for
// --duration seconds or until --messages echoes have come. Each message carries its sequence
// number, so that an echo of an earlier message, or of another connection's, is caught. At the
// end every connection sends a close frame (1000) and waits for the server's.
//   stdout: "started connections=C" once every handshake is done and the first messages go,
//           "stopped round_trips=N" when the time is up (the driver reads the server's CPU time
//           at these two lines), then one line of figures:
//           "result round_trips=N seconds=S per_second=R connections=C size=B kind=text
//            errors=E closed_clean=K"
// Idle (--idle N): opens N connections and completes their handshakes, a window of them at a
// time so that the server's listen queue never overflows, prints
// "open connections=N wanted=N failed=F", then holds them until stdin closes (or SIGTERM or
// SIGINT comes), closes each with a close frame and prints
// "closed connections=N by_server=K clean=M" (by_server: closed before we asked).
//
// Errors are counted in the figures and the first few are described on stderr; the exit status
// is 1 when there was one. The opening handshake's Sec-WebSocket-Accept is checked.
//
// usage: ws_load --port N [--host 127.0.0.1] [--path /ws/echo] [--connections C] [--size B]
//                [--duration S | --messages N] [--binary]
//        ws_load --port N [--host 127.0.0.1] [--path /ws/echo] --idle N
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "ws_load: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

[[noreturn]] void Usage() {
  std::fputs(
      "usage: ws_load --port N [--host 127.0.0.1] [--path /ws/echo] [--connections C]\n"
      "               [--size BYTES] [--duration S | --messages N] [--binary]\n"
      "       ws_load --port N [--host 127.0.0.1] [--path /ws/echo] --idle N\n",
      stderr);
  std::exit(2);
}

// SHA-1 of the opening handshake's key: the one place the protocol needs it. Short input, once
// per connection; written for clarity, not speed.
std::array<std::uint8_t, 20> Sha1(std::string_view data) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string msg(data);
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>(bits >> (i * 8)));
  auto rol = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (std::size_t block = 0; block < msg.size(); block += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(msg.data() + block + 4 * i);
      w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
             (std::uint32_t{p[2]} << 8) | p[3];
    }
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6;
      }
      const std::uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  std::array<std::uint8_t, 20> out{};
  for (int i = 0; i < 20; ++i) out[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

std::string Base64(const std::uint8_t* p, std::size_t n) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) |
                            (i + 1 < n ? std::uint32_t{p[i + 1]} << 8 : 0) |
                            (i + 2 < n ? std::uint32_t{p[i + 2]} : 0);
    out.push_back(kDigits[(v >> 18) & 63]);
    out.push_back(kDigits[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? kDigits[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kDigits[v & 63] : '=');
  }
  return out;
}

// Masking keys and handshake keys must not be predictable to the server; a fast generator
// seeded from the clock and the pid is enough for a load tool on loopback.
class Random {
 public:
  Random() {
    state_ = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
             (static_cast<std::uint64_t>(getpid()) << 32) ^ 0x9E3779B97F4A7C15ull;
    if (state_ == 0) state_ = 1;
  }

  std::uint64_t Next() {  // xorshift64*
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }

 private:
  std::uint64_t state_;
};

constexpr std::uint8_t kOpText = 0x1, kOpBinary = 0x2, kOpClose = 0x8, kOpPing = 0x9, kOpPong = 0xA,
                       kOpContinuation = 0x0;
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Appends one client frame (FIN set, masked with `mask`) holding `payload` to `out`.
void AppendFrame(std::string& out, std::uint8_t opcode, std::string_view payload,
                 std::uint32_t mask) {
  const std::size_t n = payload.size();
  out.push_back(static_cast<char>(0x80 | opcode));
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(std::uint64_t{n} >> (8 * i)));
  }
  char key[4];
  std::memcpy(key, &mask, 4);
  out.append(key, 4);
  const std::size_t at = out.size();
  out.resize(at + n);
  char* dst = out.data() + at;
  // Eight bytes at a time: a 16 KiB message is masked in a couple of microseconds, so the
  // client's CPU goes to the system calls, as the server's does.
  const std::uint64_t wide = (std::uint64_t{mask} << 32) | mask;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, payload.data() + i, 8);
    v ^= wide;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(payload[i] ^ key[i & 3]);
}

struct Options {
  std::string host = "127.0.0.1";
  int port = -1;
  std::string path = "/ws/echo";
  int connections = 1;
  std::size_t size = 32;
  double duration = 5;
  std::uint64_t messages = 0;  // 0: until --duration is up
  bool binary = false;
  int idle = 0;  // > 0: idle mode with this many connections
};

enum class State { kConnecting, kHandshake, kOpen, kClosing, kDone };

struct Connection {
  int fd = -1;
  int index = 0;
  State state = State::kConnecting;
  bool want_write = false;  // EPOLLOUT is armed
  std::string out;          // bytes not yet written
  std::size_t out_at = 0;
  std::string in;       // bytes of a frame (or the handshake answer) not yet whole
  std::string accept;   // the Sec-WebSocket-Accept the server must answer
  std::string payload;  // the message in flight, unmasked
  std::uint64_t seq = 0;
  bool in_flight = false;
  bool in_message = false;  // a data frame without FIN has come; continuations follow
  std::size_t echoed = 0;   // bytes of the echo checked so far
  bool close_sent = false;
  bool closed_by_server = false;  // the server closed (frame or FIN) before we asked
};

constexpr std::uint64_t kStdinTag = ~0ull, kSignalTag = ~0ull - 1;
// Handshakes under way at once: a server's listen queue (often 128 or 4096) never overflows, so
// no connection waits a second for a SYN to be sent again.
constexpr int kHandshakeWindow = 100;
constexpr int kReportedErrors = 10;
constexpr auto kHandshakeStall = std::chrono::seconds(10);

class Load {
 public:
  explicit Load(const Options& o) : o_(o) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) Die("epoll_create1");
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(static_cast<std::uint16_t>(o.port));
    if (inet_pton(AF_INET, o.host.c_str(), &addr_.sin_addr) != 1) {
      std::fprintf(stderr, "ws_load: --host takes an IPv4 address, not %s\n", o.host.c_str());
      std::exit(2);
    }
    const int count = o.idle > 0 ? o.idle : o.connections;
    conns_.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) conns_[static_cast<std::size_t>(i)].index = i;
  }

  int RunLoad();
  int RunIdle(int sfd);

 private:
  void Fail(Connection& c, const char* what, const std::string& detail = "") {
    ++errors_;
    if (errors_ <= kReportedErrors)
      std::fprintf(stderr, "ws_load: connection %d: %s%s%s\n", c.index + 1, what,
                   detail.empty() ? "" : ": ", detail.c_str());
    Drop(c);
  }

  void Drop(Connection& c) {
    if (c.fd >= 0) close(c.fd);  // also takes it out of the epoll set
    c.fd = -1;
    if (c.state == State::kConnecting || c.state == State::kHandshake) --handshaking_;
    c.state = State::kDone;
  }

  void Watch(Connection& c, bool write) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (write ? EPOLLOUT : 0u);
    ev.data.u64 = static_cast<std::uint64_t>(c.index);
    if (epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev) != 0) Die("epoll_ctl");
    c.want_write = write;
  }

  // Starts the next connection that has not started: a non-blocking connect.
  void Open(Connection& c);
  void Flush(Connection& c);

  void Queue(Connection& c, std::uint8_t opcode, std::string_view payload) {
    if (c.out_at == c.out.size()) c.out.clear(), c.out_at = 0;
    AppendFrame(c.out, opcode, payload, static_cast<std::uint32_t>(random_.Next()));
  }

  void SendNext(Connection& c);
  void OnEvent(Connection& c, std::uint32_t events);
  void OnReadable(Connection& c);
  // Handles what `c.in` (after the handshake) holds; returns false once `c` is gone.
  bool TakeFrames(Connection& c);
  bool TakeHandshake(Connection& c);
  void OnFrame(Connection& c, std::uint8_t opcode, bool fin, std::string_view payload);
  void StartClosing();
  // Waits for events and handles them, up to `ms` milliseconds (-1: until one comes); returns
  // the tagged events it was not given a connection for (stdin, signals).
  std::vector<std::uint64_t> Poll(int ms);
  // Opens connections, a window at a time, until every one has finished its handshake or failed.
  void OpenAll();

  bool AllClosed() const {
    return std::all_of(conns_.begin(), conns_.end(),
                       [](const Connection& c) { return c.state == State::kDone; });
  }

  void WaitClosed(double seconds);

  const Options& o_;
  int ep_ = -1;
  sockaddr_in addr_{};
  std::vector<Connection> conns_;
  Random random_;
  std::size_t next_to_open_ = 0;
  int handshaking_ = 0;
  int open_ = 0;
  int failed_ = 0;
  std::uint64_t errors_ = 0;
  bool running_ = false;  // load: new messages are sent
  std::uint64_t sent_ = 0, round_trips_ = 0;
  std::uint64_t closed_clean_ = 0, closed_by_server_ = 0;
};

void Load::Open(Connection& c) {
  c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ++handshaking_;
  c.state = State::kConnecting;
  if (c.fd < 0) {
    ++failed_;
    Fail(c, "socket", std::strerror(errno));
    return;
  }
  const int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(c.fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0 &&
      errno != EINPROGRESS) {
    ++failed_;
    Fail(c, "connect", std::strerror(errno));
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = static_cast<std::uint64_t>(c.index);
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) != 0) Die("epoll_ctl");
  c.want_write = true;
}

void Load::Flush(Connection& c) {
  while (c.out_at < c.out.size()) {
    const ssize_t n = send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
    if (n > 0) {
      c.out_at += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!c.want_write) Watch(c, true);
      return;
    }
    Fail(c, "send", std::strerror(errno));
    return;
  }
  if (c.want_write) Watch(c, false);
}

void Load::SendNext(Connection& c) {
  // The sequence number heads the message (hex digits in a text message, so it stays UTF-8),
  // so that an echo of an older message differs from the one awaited.
  ++c.seq;
  if (o_.binary) {
    std::memcpy(c.payload.data(), &c.seq, std::min<std::size_t>(8, c.payload.size()));
  } else {
    char stamp[17];
    std::snprintf(stamp, sizeof stamp, "%016llx", static_cast<unsigned long long>(c.seq));
    std::memcpy(c.payload.data(), stamp, std::min<std::size_t>(16, c.payload.size()));
  }
  c.in_flight = true;
  c.echoed = 0;
  ++sent_;
  Queue(c, o_.binary ? kOpBinary : kOpText, c.payload);
  Flush(c);
}

void Load::OnEvent(Connection& c, std::uint32_t events) {
  if (c.state == State::kConnecting) {
    if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ++failed_;
      Fail(c, "connect", std::strerror(err));
      return;
    }
    // The handshake's key: 16 random bytes in base64; the answer must carry the SHA-1 of the
    // key and the protocol's GUID, in base64.
    std::uint8_t raw[16];
    for (int i = 0; i < 16; i += 8) {
      const std::uint64_t v = random_.Next();
      std::memcpy(raw + i, &v, 8);
    }
    const std::string key = Base64(raw, 16);
    const auto digest = Sha1(key + std::string(kGuid));
    c.accept = Base64(digest.data(), digest.size());
    c.out = "GET " + o_.path + " HTTP/1.1\r\nHost: " + o_.host + ":" + std::to_string(o_.port) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
            "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    c.out_at = 0;
    c.state = State::kHandshake;
    Flush(c);
    return;
  }
  if (events & EPOLLOUT) {
    Flush(c);
    if (c.state == State::kDone) return;
  }
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) OnReadable(c);
}

void Load::OnReadable(Connection& c) {
  static char buf[256 * 1024];
  for (;;) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<std::size_t>(n));
      if (c.state == State::kHandshake && !TakeHandshake(c)) return;
      if (c.state != State::kHandshake && !TakeFrames(c)) return;
      if (static_cast<std::size_t>(n) < sizeof buf) return;  // drained: no second recv needed
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The server closed the connection (or reset it).
    if (c.state == State::kHandshake) {
      ++failed_;
      Fail(c, "closed during the handshake", n < 0 ? std::strerror(errno) : "");
    } else if (c.state == State::kClosing && c.close_sent) {
      Drop(c);  // a close frame answered with a bare FIN: closed, not cleanly
    } else {
      if (c.state == State::kOpen) ++closed_by_server_;
      Fail(c, "closed by the server", n < 0 ? std::strerror(errno) : "");
    }
    return;
  }
}

bool Load::TakeHandshake(Connection& c) {
  const std::size_t end = c.in.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (c.in.size() > 16384) {
      ++failed_;
      Fail(c, "handshake answer without an end");
      return false;
    }
    return true;
  }
  const std::string head = c.in.substr(0, end + 2);
  const std::string status = head.substr(0, head.find("\r\n"));
  if (status.rfind("HTTP/1.1 101", 0) != 0) {
    ++failed_;
    Fail(c, "handshake refused", status);
    return false;
  }
  // The header's name in any case; its value must be the key's digest.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  const std::size_t at = lower.find("\r\nsec-websocket-accept:");
  std::string accept;
  if (at != std::string::npos) {
    std::size_t v = at + 23;
    while (v < head.size() && (head[v] == ' ' || head[v] == '\t')) ++v;
    const std::size_t stop = head.find("\r\n", v);
    accept = head.substr(v, stop - v);
    while (!accept.empty() && (accept.back() == ' ' || accept.back() == '\t')) accept.pop_back();
  }
  if (accept != c.accept) {
    ++failed_;
    Fail(c, "wrong Sec-WebSocket-Accept", "'" + accept + "', want '" + c.accept + "'");
    return false;
  }
  c.in.erase(0, end + 4);
  c.state = State::kOpen;
  --handshaking_;
  ++open_;
  if (running_) SendNext(c);
  return c.state != State::kDone;
}

bool Load::TakeFrames(Connection& c) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t have = c.in.size() - at;
    if (have < 2) break;
    const auto* p = reinterpret_cast<const unsigned char*>(c.in.data() + at);
    const bool fin = p[0] & 0x80;
    const std::uint8_t opcode = p[0] & 0x0F;
    std::size_t head = 2;
    std::uint64_t len = p[1] & 0x7F;
    if (len == 126) {
      head = 4;
      if (have < head) break;
      len = (std::uint64_t{p[2]} << 8) | p[3];
    } else if (len == 127) {
      head = 10;
      if (have < head) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
    }
    if (p[0] & 0x70) {
      Fail(c, "frame with reserved bits set (an extension nobody asked for)");
      return false;
    }
    if (p[1] & 0x80) {
      Fail(c, "masked frame from the server");
      return false;
    }
    if (len > (std::uint64_t{1} << 30)) {
      Fail(c, "frame longer than 1 GiB");
      return false;
    }
    if (have < head + len) break;
    OnFrame(c, opcode, fin,
            std::string_view(c.in.data() + at + head, static_cast<std::size_t>(len)));
    if (c.state == State::kDone) return false;
    at += head + static_cast<std::size_t>(len);
  }
  c.in.erase(0, at);
  return true;
}

void Load::OnFrame(Connection& c, std::uint8_t opcode, bool fin, std::string_view payload) {
  switch (opcode) {
    case kOpPing:
      Queue(c, kOpPong, payload);
      Flush(c);
      return;
    case kOpPong:
      return;
    case kOpClose:
      if (!c.close_sent) {
        // The server ends the connection: answer with its status code, as the protocol asks.
        c.closed_by_server = true;
        ++closed_by_server_;
        Queue(c, kOpClose, payload.substr(0, std::min<std::size_t>(2, payload.size())));
        c.close_sent = true;
        Flush(c);
        if (c.state != State::kDone) {
          const int status =
              payload.size() >= 2 ? (std::uint8_t(payload[0]) << 8) | std::uint8_t(payload[1]) : 0;
          Fail(c, "closed by the server", status ? "status " + std::to_string(status) : "");
        }
        return;
      }
      ++closed_clean_;
      Drop(c);
      return;
    case kOpText:
    case kOpBinary:
    case kOpContinuation:
      break;
    default:
      Fail(c, "unknown opcode", std::to_string(opcode));
      return;
  }
  if (c.state == State::kClosing) return;  // echoes still in flight when the run ended
  if (opcode == kOpContinuation) {
    if (!c.in_message) {
      Fail(c, "continuation frame outside a message");
      return;
    }
  } else {
    if (c.in_message) {
      Fail(c, "new message before the last one's final frame");
      return;
    }
    if (opcode != (o_.binary ? kOpBinary : kOpText)) {
      Fail(c, "echo of another type", opcode == kOpText ? "text" : "binary");
      return;
    }
  }
  if (!c.in_flight) {
    Fail(c, "message that was not asked for");
    return;
  }
  c.in_message = !fin;
  if (c.echoed + payload.size() > c.payload.size()) {
    Fail(c, "echo longer than the message",
         std::to_string(c.echoed + payload.size()) + " bytes so far, sent " +
             std::to_string(c.payload.size()));
    return;
  }
  const auto [sent_at, got_at] =
      std::mismatch(payload.begin(), payload.end(), c.payload.begin() + c.echoed);
  if (sent_at != payload.end()) {
    Fail(c, "echo differs from the message",
         "at byte " + std::to_string(c.echoed + (sent_at - payload.begin())) + " of " +
             std::to_string(c.payload.size()));
    return;
  }
  c.echoed += payload.size();
  if (!fin) return;
  if (c.echoed != c.payload.size()) {
    Fail(c, "echo shorter than the message",
         std::to_string(c.echoed) + " of " + std::to_string(c.payload.size()) + " bytes");
    return;
  }
  c.in_flight = false;
  if (!running_) return;
  ++round_trips_;
  if (o_.messages != 0 && sent_ >= o_.messages) {
    if (round_trips_ >= o_.messages) running_ = false;
    return;
  }
  SendNext(c);
}

std::vector<std::uint64_t> Load::Poll(int ms) {
  epoll_event events[256];
  std::vector<std::uint64_t> tagged;
  const int ready = epoll_wait(ep_, events, 256, ms);
  if (ready < 0) {
    if (errno == EINTR) return tagged;
    Die("epoll_wait");
  }
  for (int i = 0; i < ready; ++i) {
    const std::uint64_t tag = events[i].data.u64;
    if (tag == kStdinTag || tag == kSignalTag) {
      tagged.push_back(tag);
      continue;
    }
    Connection& c = conns_[static_cast<std::size_t>(tag)];
    if (c.state != State::kDone) OnEvent(c, events[i].events);
  }
  return tagged;
}

void Load::OpenAll() {
  // A server that stops answering (out of descriptors, or one that takes connections and never
  // upgrades them) must not hold the run: once no handshake has finished for a while, those
  // under way fail.
  auto progress = Clock::now();
  while (next_to_open_ < conns_.size() || handshaking_ > 0) {
    while (handshaking_ < kHandshakeWindow && next_to_open_ < conns_.size())
      Open(conns_[next_to_open_++]);
    if (handshaking_ == 0) continue;
    const int before = handshaking_;
    Poll(100);
    if (handshaking_ < before) {
      progress = Clock::now();
    } else if (Clock::now() - progress > kHandshakeStall) {
      for (Connection& c : conns_) {
        if (c.fd >= 0 && (c.state == State::kConnecting || c.state == State::kHandshake)) {
          ++failed_;
          Fail(c, "no handshake answer", "none finished for 10 s");
        }
      }
    }
  }
}

void Load::StartClosing() {
  for (Connection& c : conns_) {
    if (c.state != State::kOpen) continue;
    c.state = State::kClosing;
    // Status 1000, normal closure.
    Queue(c, kOpClose, std::string_view("\x03\xE8", 2));
    c.close_sent = true;
    Flush(c);
  }
}

void Load::WaitClosed(double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!AllClosed() && Clock::now() < deadline) Poll(50);
  for (Connection& c : conns_) {
    if (c.state == State::kClosing) {
      ++errors_;
      if (errors_ <= kReportedErrors)
        std::fprintf(stderr, "ws_load: connection %d: no close frame from the server\n",
                     c.index + 1);
    }
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    c.state = State::kDone;
  }
}

int Load::RunLoad() {
  OpenAll();
  for (Connection& c : conns_) {
    // The message's bytes: a pattern that differs from one connection to the next (binary:
    // every byte value, 0x80 and above included; text: ASCII letters and digits).
    c.payload.resize(o_.size);
    for (std::size_t i = 0; i < o_.size; ++i) {
      const std::size_t v = i * 7 + static_cast<std::size_t>(c.index) * 13;
      c.payload[i] =
          o_.binary ? static_cast<char>(v & 0xFF) : "abcdefghijklmnopqrstuvwxyz0123456789"[v % 36];
    }
  }
  std::printf("started connections=%d\n", open_);
  std::fflush(stdout);
  const auto t0 = Clock::now();
  const auto deadline = t0 + std::chrono::duration<double>(o_.duration);
  running_ = true;
  for (Connection& c : conns_)
    if (c.state == State::kOpen && (o_.messages == 0 || sent_ < o_.messages)) SendNext(c);
  auto last = t0;
  while (running_ && open_ > 0) {
    const auto now = Clock::now();
    if (o_.messages == 0 && now >= deadline) break;
    // Every connection failed, or (with a count) one failed with its message in flight.
    if (std::none_of(conns_.begin(), conns_.end(),
                     [](const Connection& c) { return c.state == State::kOpen && c.in_flight; }))
      break;
    const int ms = o_.messages != 0
                       ? 100
                       : static_cast<int>(
                             std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    const std::uint64_t before = round_trips_;
    Poll(std::max(ms, 1));
    if (round_trips_ != before) last = Clock::now();
  }
  running_ = false;
  // With a count of messages the run ends at the last echo; with a duration, at the deadline.
  const auto end = o_.messages != 0 ? last : Clock::now();
  const double seconds = std::chrono::duration<double>(end - t0).count();
  std::printf("stopped round_trips=%llu\n", static_cast<unsigned long long>(round_trips_));
  std::fflush(stdout);
  StartClosing();
  WaitClosed(5.0);
  std::printf(
      "result round_trips=%llu seconds=%.4f per_second=%.1f connections=%d size=%zu kind=%s "
      "errors=%llu closed_clean=%llu\n",
      static_cast<unsigned long long>(round_trips_), seconds,
      seconds > 0 ? static_cast<double>(round_trips_) / seconds : 0.0, open_, o_.size,
      o_.binary ? "binary" : "text", static_cast<unsigned long long>(errors_),
      static_cast<unsigned long long>(closed_clean_));
  std::fflush(stdout);
  return errors_ == 0 ? 0 : 1;
}

int Load::RunIdle(int sfd) {
  OpenAll();
  std::printf("open connections=%d wanted=%zu failed=%d\n", open_, conns_.size(), failed_);
  std::fflush(stdout);
  // Held until stdin closes or a stop signal comes. A stdin that epoll cannot watch (a regular
  // file, /dev/null) leaves the signals alone to end it.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStdinTag;
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, 0, &ev) != 0 && errno != EPERM) Die("epoll_ctl stdin");
  ev.data.u64 = kSignalTag;
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, sfd, &ev) != 0) Die("epoll_ctl");
  for (bool held = true; held;) {
    for (const std::uint64_t tag : Poll(-1)) {
      if (tag == kSignalTag) held = false;
      if (tag == kStdinTag) {
        char buf[256];
        const ssize_t n = read(0, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) held = false;
      }
    }
  }
  const int still_open = static_cast<int>(std::count_if(
      conns_.begin(), conns_.end(), [](const Connection& c) { return c.state == State::kOpen; }));
  StartClosing();
  WaitClosed(10.0);
  std::printf("closed connections=%d by_server=%llu clean=%llu\n", still_open,
              static_cast<unsigned long long>(closed_by_server_),
              static_cast<unsigned long long>(closed_clean_));
  std::fflush(stdout);
  return errors_ == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--binary") {
      o.binary = true;
      continue;
    }
    if (i + 1 >= argc) Usage();
    const char* v = argv[++i];
    if (arg == "--host") {
      o.host = v;
    } else if (arg == "--port") {
      o.port = std::atoi(v);
    } else if (arg == "--path") {
      o.path = v;
    } else if (arg == "--connections") {
      o.connections = std::atoi(v);
    } else if (arg == "--size") {
      o.size = static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
    } else if (arg == "--duration") {
      o.duration = std::atof(v);
    } else if (arg == "--messages") {
      o.messages = std::strtoull(v, nullptr, 10);
    } else if (arg == "--idle") {
      o.idle = std::atoi(v);
    } else {
      Usage();
    }
  }
  if (o.port <= 0 || o.port > 65535 || o.connections <= 0 || o.idle < 0 || o.duration <= 0 ||
      o.size > (std::size_t{1} << 30) || o.path.empty() || o.path[0] != '/')
    Usage();

  // Many connections need many descriptors: the soft limit goes up to the hard one.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // SIGTERM and SIGINT arrive as data on a descriptor (idle mode waits on it); in a load run
  // they simply end the program.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  std::signal(SIGPIPE, SIG_IGN);
  if (o.idle > 0) {
    if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) Die("sigprocmask");
    const int sfd = signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sfd < 0) Die("signalfd");
    return Load(o).RunIdle(sfd);
  }
  return Load(o).RunLoad();
}
