/*
 * Runs the client side of a WebSocket opening handshake over a client socket component, then hands
 * the connection to a TWebSocket session. Connect maps the ws/wss URL to http/https for parsing,
 * resets the per-connection state, creates the session, arms the deadline and opens the socket.
 * The component's OnConnect sends the upgrade request, and OnRead feeds bytes to ReadHandshake
 * until open_ is set, then straight to the session. ReadHandshake checks the 101 answer, attaches
 * the session through Link and passes on any frame bytes that arrived with it. Timeouts, socket
 * errors and rejected answers end the session through Failed.
 */
#include "quorvin/client/websocket_client.h"

#include <algorithm>
#include <stdexcept>

#include "quorvin/client/fetch.h"
#include "quorvin/platform/core/text.h"
#include "quorvin/platform/net/scktcomp.h"
#include "quorvin/platform/web/websocket_handshake.h"

namespace quorvin::client {

namespace {

// The most of a handshake's answer read before the client gives up on it.
constexpr std::size_t kMaxHandshake = 64 * 1024;
// Each Read call fills a per-thread buffer of this size at most once.
constexpr int kReadSize = 64 * 1024;

// A CR or LF would end a header line early and turn its remainder into header lines of its own.
bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Strips only spaces and tabs, so "Host:  a\t" gives "a".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The session's way to the socket.
class WebSocketClient::Link final : public web::TWebSocket::Transport {
 public:
  // Keeps only a reference, so the component must outlive the Link; the client's members are built
  // and destroyed in that order.
  explicit Link(net::TClientSocket& component) : component_(component) {}

  void Send(std::string_view bytes) override {
    component_.Socket().SendBuf(bytes.data(), static_cast<int>(bytes.size()));
  }
  std::size_t Queued() const override { return component_.Socket().QueuedBytes(); }
  // The layer reports write readiness each time output that had to wait has all left.
  void WantWritable() override { drain_wanted = true; }
  // The flag is ignored; finished marks the close as one the client asked for.
  void Finish(bool /*now*/) override {
    // What is queued, the close frame among it, still leaves.
    finished = true;
    component_.Close();
  }

  // Set by WantWritable and cleared by OnWrite, so Writable runs only when the session has asked
  // for it.
  bool drain_wanted = false;
  // Marks the close as the client's own (Finish or Failed), so a later disconnect is not reported
  // as a handshake failure.
  bool finished = false;

 private:
  net::TClientSocket& component_;
};

WebSocketClient::WebSocketClient()
    : socket_component_(std::make_unique<net::TClientSocket>(nullptr)),
      link_(std::make_unique<Link>(*socket_component_)),
      limit_([this] {
        // With the default limit the reason reads "no WebSocket handshake within 30000 ms".
        Failed("no WebSocket handshake within " + std::to_string(options_.connect_timeout.count()) + " ms");
      }) {
  net::TClientSocket& c = *socket_component_;
  c.OnConnect = [this](platform::TComponent*, net::TCustomWinSocket*) { Connected(); };
  c.OnRead = [this](platform::TComponent*, net::TCustomWinSocket*) { Read(); };
  c.OnWrite = [this](platform::TComponent*, net::TCustomWinSocket*) {
    if (!link_->drain_wanted || !socket_) return;
    link_->drain_wanted = false;
    // A local copy keeps the session alive through the call, even if something during it replaces
    // or drops socket_.
    const std::shared_ptr<web::TWebSocket> socket = socket_;
    socket->Writable();
  };
  c.OnDisconnect = [this](platform::TComponent*, net::TCustomWinSocket*) {
    if (!socket_) return;
    const std::shared_ptr<web::TWebSocket> socket = socket_;
    // An empty reason is a normal end; a reason is given only if the handshake never finished and
    // the close was not the client's own.
    socket->Ended(open_ || link_->finished ? "" : "the server closed the connection during the handshake");
  };
  c.OnError = [this](platform::TComponent*, net::TCustomWinSocket*, net::TErrorEvent, int& code) {
    const std::string text = net::ErrorText(code);
    // The code is cleared once its text is taken, because the failure is reported through Failed
    // instead.
    code = 0;
    // The handshake state picks the wording: after it, "the connection failed: …"; before it,
    // "cannot reach host:port: …".
    Failed(open_ ? "the connection failed: " + text : "cannot reach " + host_header_ + ": " + text);
  };
}

WebSocketClient::~WebSocketClient() {
  // No callback of the program's runs from here on: what they touch may be gone already. A
  // session the program still holds is closed, and its sends say so.
  if (socket_) {
    // socket_ is emptied first, so component callbacks fired by the Close below find no session
    // and return.
    const std::shared_ptr<web::TWebSocket> socket = std::move(socket_);
    socket->OnClose = nullptr;
    socket->OnError = nullptr;
    socket->Ended();
  }
  socket_component_->OnDisconnect = nullptr;
  socket_component_->OnError = nullptr;
  socket_component_->Close();
}

std::shared_ptr<web::TWebSocket> WebSocketClient::Connect(std::string_view url, WebSocketClientOptions options) {
  std::string as_http;
  if (url.substr(0, 5) == "ws://") {
    as_http = "http://" + std::string(url.substr(5));
  } else if (url.substr(0, 6) == "wss://") {
    as_http = "https://" + std::string(url.substr(6));
  } else {
    throw std::invalid_argument("not a ws:// or wss:// URL: " + std::string(url));
  }
  const std::optional<Url> parsed = ParseUrl(as_http);
  if (!parsed) throw std::invalid_argument("not a ws:// or wss:// URL: " + std::string(url));
  for (const auto& [name, value] : options.headers) {
    if (HasLineBreak(name) || HasLineBreak(value) || name.empty()) {
      throw std::invalid_argument("a header line that is empty or holds a line break: " + name);
    }
  }
  // socket_ is moved out before Close, so the old session gets a plain Ended rather than a reason
  // from the disconnect handler.
  if (socket_) {
    const std::shared_ptr<web::TWebSocket> old = std::move(socket_);
    socket_component_->Close();
    old->Ended();
  }
  options_ = std::move(options);
  target_ = parsed->path;
  host_header_ = parsed->HostAndPort();
  // A fresh key for each connection; ReadHandshake compares the server's Sec-WebSocket-Accept
  // against it.
  key_ = web::websocket::NewKey();
  head_.clear();
  open_ = false;
  status_ = 0;
  headers_.clear();
  link_->drain_wanted = false;
  link_->finished = false;
  socket_ = std::make_shared<web::TWebSocket>(web::TWebSocket::Role::kClient, options_);

  net::TClientSocket& c = *socket_component_;
  c.Host = parsed->host;
  c.Address.clear();
  c.Port = parsed->port;
  c.Tls.enabled = parsed->https;
  c.Tls.verify = options_.verify;
  c.Tls.ca_file = options_.ca_file;
  // One deadline covers the lookup, connect, TLS and handshake; only ReadHandshake's success or
  // Failed cancels it.
  if (options_.connect_timeout.count() > 0) limit_.After(options_.connect_timeout);
  const std::shared_ptr<web::TWebSocket> socket = socket_;
  try {
    c.Open();
  } catch (const std::exception& e) {
    // An Open that throws is reported through the session, which is still returned to the caller,
    // already ended.
    Failed(e.what());
  }
  return socket;
}

void WebSocketClient::Connected() {
  std::string request = "GET " + target_ + " HTTP/1.1\r\nHost: " + host_header_ +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key_ +
                        "\r\nSec-WebSocket-Version: 13\r\n";
  if (!options_.protocols.empty()) {
    request += "Sec-WebSocket-Protocol: ";
    // For the protocols {"chat","v2"} this gives "Sec-WebSocket-Protocol: chat, v2".
    for (std::size_t i = 0; i < options_.protocols.size(); ++i) request += (i > 0 ? ", " : "") + options_.protocols[i];
    request += "\r\n";
  }
  if (options_.deflate) request += "Sec-WebSocket-Extensions: " + std::string(web::websocket::DeflateOffer()) + "\r\n";
  for (const auto& [name, value] : options_.headers) request += name + ": " + value + "\r\n";
  request += "\r\n";
  socket_component_->Socket().SendText(request);
}

void WebSocketClient::Read() {
  // The buffer is reused on every call, so the view made from it is valid only until the next Read
  // on this thread.
  static thread_local char block[kReadSize];
  const int n = socket_component_->Socket().ReceiveBuf(block, kReadSize);
  // Bytes that arrive when there is no session are dropped.
  if (n <= 0 || !socket_) return;
  const std::string_view bytes(block, static_cast<std::size_t>(n));
  if (open_) {
    const std::shared_ptr<web::TWebSocket> socket = socket_;
    socket->Received(bytes);
    return;
  }
  ReadHandshake(bytes);
}

bool WebSocketClient::ReadHandshake(std::string_view bytes) {
  // head_ grows across reads, and the function returns false until the blank line that ends the
  // head arrives.
  head_.append(bytes);
  const std::size_t end = head_.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (head_.size() > kMaxHandshake) Failed("the server's answer to the handshake is larger than 64 KiB");
    return false;
  }
  // Bytes after the blank line are already WebSocket frames.
  const std::string rest = head_.substr(end + 4);
  std::string_view head(head_.data(), end);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  // With no CRLF the head is only a status line, with no headers.
  head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  // "HTTP/1.1 101 Switching Protocols"
  const std::size_t sp = status_line.find(' ');
  if (status_line.substr(0, 5) != "HTTP/" || sp == std::string_view::npos) {
    Failed("the server's answer is not HTTP: " + std::string(status_line.substr(0, 80)));
    return false;
  }
  // Takes three characters after the first space: "HTTP/1.1 101 Switching Protocols" gives 101,
  // while text that is not a number gives 0 and fails below.
  status_ = platform::ParseDecimal32(status_line.substr(sp + 1, 3)).value_or(0);
  while (!head.empty()) {
    const std::size_t e = head.find("\r\n");
    const std::string_view line = head.substr(0, e);
    head = e == std::string_view::npos ? std::string_view() : head.substr(e + 2);
    const std::size_t colon = line.find(':');
    // Lines without a colon are skipped.
    if (colon == std::string_view::npos) continue;
    headers_.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  // Names are compared case-insensitively, the first match wins, and a missing header reads as
  // empty.
  const auto header = [this](std::string_view name) -> std::string {
    for (const auto& [n, v] : headers_) {
      if (platform::SameText(n, name)) return v;
    }
    return {};
  };
  if (status_ != 101) {
    Failed("the server answered \"" + std::string(status_line.substr(sp + 1)) + "\", not 101 Switching Protocols");
    return false;
  }
  if (!web::websocket::HasToken(header("upgrade"), "websocket") ||
      !web::websocket::HasToken(header("connection"), "upgrade")) {
    Failed("the server's 101 does not name the upgrade to websocket");
    return false;
  }
  if (header("sec-websocket-accept") != web::websocket::AcceptKey(key_)) {
    Failed("the server's Sec-WebSocket-Accept does not answer the key sent");
    return false;
  }
  std::optional<web::websocket::DeflateParams> deflate;
  // Any extension answer fails when deflate was not offered; otherwise ReadDeflateAnswer either
  // accepts it or fills `error`.
  if (const std::string extensions = header("sec-websocket-extensions"); !extensions.empty()) {
    std::string error;
    if (options_.deflate) deflate = web::websocket::ReadDeflateAnswer(extensions, error);
    if (!deflate) {
      Failed(error.empty() ? "the server answered with extensions that were not offered: " + extensions : error);
      return false;
    }
  }
  const std::string protocol = header("sec-websocket-protocol");
  // An empty answer means no subprotocol was chosen; any other must be one of those offered.
  if (!protocol.empty() &&
      std::find(options_.protocols.begin(), options_.protocols.end(), protocol) == options_.protocols.end()) {
    Failed("the server chose a subprotocol that was not offered: " + protocol);
    return false;
  }
  // open_ is set before Attach so later reads go straight to the session; the swap also frees
  // head_'s memory.
  open_ = true;
  limit_.Cancel();
  std::string().swap(head_);
  const std::shared_ptr<web::TWebSocket> socket = socket_;
  socket->Attach(*link_, deflate, protocol);
  // Frames that came with the answer.
  if (!rest.empty() && socket_ == socket) socket->Received(rest);
  return true;
}

void WebSocketClient::Failed(const std::string& reason) {
  // The deadline is cancelled even when there is no session left to tell.
  limit_.Cancel();
  if (!socket_) return;
  const std::shared_ptr<web::TWebSocket> socket = socket_;
  // Told first: the close below must not report the end without its reason.
  socket->Ended(reason);
  // Makes the disconnect that Close may raise report no second reason.
  link_->finished = true;
  socket_component_->Close();
}

}  // namespace quorvin::client
