#pragma once

#include <string>
#include <string_view>
#include <vector>

// The opening handshake of WebSocket (RFC 6455): what an upgrade request must carry, and the
// keys both sides compute.
namespace quorvin::web::websocket {

// The Sec-WebSocket-Accept value that answers `key`.
std::string AcceptKey(std::string_view key);
// A new Sec-WebSocket-Key: sixteen random bytes in base64.
std::string NewKey();
// Whether `key` is the base64 of sixteen bytes, as a Sec-WebSocket-Key must be.
bool ValidKey(std::string_view key);
// Whether a comma-separated header value lists `token` (letter case ignored).
bool HasToken(std::string_view value, std::string_view token);

// What a server reads of an upgrade request.
struct UpgradeRequest {
  std::string_view method;
  bool http11 = false;          // HTTP/1.1 or a later 1.x
  std::string_view upgrade;     // the Upgrade header
  std::string_view connection;  // the Connection header
  std::string_view ws_version;  // Sec-WebSocket-Version
  std::string_view key;         // Sec-WebSocket-Key
};

// Why a request cannot be upgraded: 0 when it can; else the status to answer (400, or 426
// for a version this side does not speak, whose answer says Sec-WebSocket-Version: 13) and
// the reason in words.
struct UpgradeRefusal {
  int status = 0;
  std::string reason;
};
UpgradeRefusal CheckUpgrade(const UpgradeRequest& request);

// The subprotocol the server takes: the first of the client's Sec-WebSocket-Protocol list that
// `supported` names (letter case kept); "" when none.
std::string ChooseProtocol(std::string_view offered, const std::vector<std::string>& supported);

}  // namespace quorvin::web::websocket
