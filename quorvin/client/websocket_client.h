#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvin/platform/core/deadline.h"
#include "quorvin/platform/web/websocket.h"

namespace quorvin::net {
class TClientSocket;
}

namespace quorvin::client {

// What a WebSocket client asks beyond what both sides share: the opening request's headers,
// the time the connection and handshake may take, and how a wss:// server is checked.
struct WebSocketClientOptions : web::WebSocketOptions {
  // Header lines of the opening request beside the handshake's own (Origin, Authorization,
  // Cookie, ...).
  std::vector<std::pair<std::string, std::string>> headers;
  // The lookup, the connect, TLS and the handshake together (0: no limit).
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  bool verify = true;   // wss: check the server's certificate and name
  std::string ca_file;  // wss: trusted CAs in place of the system's store
};

// A WebSocket client connection (ws:// and wss://) over the first socket layer, with its name
// lookup on the loop, its fallback from one address to the next, and its TLS. Connect starts
// it and returns the session at once: set its callbacks then; OnOpen runs once the handshake is
// done, and a connection that cannot be made reports OnError with the reason, then OnClose with
// 1006. Messages sent before OnOpen go out right after the handshake.
//
// The program keeps the client while it wants the connection (destroying it closes the
// connection without a closing handshake, and calls none of the session's callbacks), and
// destroys it outside its callbacks.
class WebSocketClient {
 public:
  WebSocketClient();
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Connects to `url` (ws://host[:port][/path][?query], or wss://). A connection under way is
  // dropped first. Throws std::invalid_argument for a URL that is not one, or a header value
  // with a line break.
  std::shared_ptr<web::TWebSocket> Connect(std::string_view url, WebSocketClientOptions options = {});

  // The session of the last Connect (null before one).
  const std::shared_ptr<web::TWebSocket>& Socket() const { return socket_; }
  // The handshake's answer: its status and header lines as received, once it has come.
  int Status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }

 private:
  class Link;

  void Connected();
  void Read();
  bool ReadHandshake(std::string_view bytes);
  void Failed(const std::string& reason);

  std::unique_ptr<net::TClientSocket> socket_component_;
  std::unique_ptr<Link> link_;
  std::shared_ptr<web::TWebSocket> socket_;
  WebSocketClientOptions options_;
  std::string target_;  // what the request line asks for
  std::string host_header_;
  std::string key_;
  std::string head_;  // the handshake's answer as it arrives
  bool open_ = false;  // the handshake is done: frames flow
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  platform::Deadline limit_;
};

}  // namespace quorvin::client
