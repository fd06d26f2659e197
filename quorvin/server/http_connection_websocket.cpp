#include "quorvin/server/http_connection.h"

#include "quorvin/platform/web/websocket_handshake.h"

// A connection that a web action switched to WebSocket: the handshake's checks and its 101,
// then the frames both ways through the session the action holds.
namespace quorvin::server {

namespace {

// Every connection reads its frames into this block, in reads large enough for a big message to
// arrive in a few: a quiet WebSocket holds no receive buffer of its own.
thread_local char frame_block[64 * 1024];

}  // namespace

std::shared_ptr<web::TWebSocket> HttpConnection::AcceptWebSocket(const web::WebSocketAccept& accept,
                                                                 web::websocket::UpgradeRefusal& refusal) {
  refusal = {};
  if (websocket_) return websocket_;
  // Only an action that runs may switch, and only one that has not answered otherwise.
  if (!dispatching_ || phase_ != Phase::kAnswering || later_ || body_is_answer_) return nullptr;
  const platform::TStringList& headers = reader_.Headers();
  const std::string_view key = headers.Values("sec-websocket-key");
  refusal = web::websocket::CheckUpgrade({reader_.Method(), SpeaksHttp11(), headers.Values("upgrade"),
                                          headers.Values("connection"), headers.Values("sec-websocket-version"), key});
  if (refusal.status != 0) return nullptr;

  web::WebSocketOptions options;
  options.max_message = accept.max_message.value_or(static_cast<std::size_t>(limits_.ws_max_message));
  options.ping_interval = std::chrono::seconds(limits_.ws_ping_seconds);
  options.idle_timeout = std::chrono::seconds(limits_.ws_idle_seconds);
  options.deflate = accept.deflate.value_or(limits_.ws_deflate);
  options.protocols = accept.protocols;

  std::string extension;
  ws_deflate_.reset();
  if (options.deflate) ws_deflate_ = web::websocket::AcceptDeflate(headers.Values("sec-websocket-extensions"), extension);
  ws_protocol_ = web::websocket::ChooseProtocol(headers.Values("sec-websocket-protocol"), options.protocols);
  upgrade_head_ = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  upgrade_head_ += "Sec-WebSocket-Accept: " + web::websocket::AcceptKey(key) + "\r\n";
  if (!ws_protocol_.empty()) upgrade_head_ += "Sec-WebSocket-Protocol: " + ws_protocol_ + "\r\n";
  if (ws_deflate_) upgrade_head_ += "Sec-WebSocket-Extensions: " + extension + "\r\n";
  upgrade_head_ += "\r\n";
  websocket_ = std::make_shared<web::TWebSocket>(web::TWebSocket::Role::kServer, std::move(options));
  return websocket_;
}

void HttpConnection::StartWebSocket() {
  deadline_.Cancel();
  phase_ = Phase::kWebSocket;
  answered_ = true;
  keep_ = false;
  file_stream_.reset();
  // The request is done with: a WebSocket that stays open for hours keeps none of it.
  reader_.Reset();
  writer_.Reset();
  // A peer that takes nothing of what waits for it is cut off, as during any answer.
  if (!send_limited_) {
    send_limited_ = true;
    LimitSend(std::chrono::seconds(limits_.send_seconds));
  }
  SwitchedProtocol();
  WriteAll(upgrade_head_);
  std::string().swap(upgrade_head_);
  const std::shared_ptr<web::TWebSocket> socket = websocket_;
  socket->Attach(*this, ws_deflate_, std::move(ws_protocol_));
  // Frames the client sent right behind its request.
  if (!pending_.empty() && !ws_finished_) {
    const std::string bytes = std::move(pending_);
    pending_.clear();
    socket->Received(bytes);
  }
  if (ws_finished_) return;
  if (QueuedBytes() >= web::TWebSocket::kHighWater) {
    ws_paused_ = true;
    AwaitWritable();
  } else {
    AwaitReadable();
  }
}

void HttpConnection::ReadWebSocket() {
  if (ws_finished_ || ws_paused_) return;
  const std::shared_ptr<web::TWebSocket> socket = websocket_;
  if (!socket) return;
  int n = 0;
  try {
    n = ReadSome(frame_block, sizeof frame_block);
  } catch (const std::exception&) {
    ws_finished_ = true;
    CloseNow();
    return;
  }
  if (n <= 0) return;  // nothing now, or the peer closed (the socket layer ends the connection)
  socket->Received(std::string_view(frame_block, static_cast<std::size_t>(n)));
  // Answers pile up for a peer that sends and does not read: its next frames wait in the
  // network until it has taken them, so memory stays bounded whatever it sends.
  if (!ws_finished_ && !ws_paused_ && QueuedBytes() >= web::TWebSocket::kHighWater) {
    ws_paused_ = true;
    AwaitWritable();
  }
}

void HttpConnection::WantWritable() {
  if (ws_finished_) return;
  AwaitWritable();
}

void HttpConnection::Finish(bool now) {
  (void)now;  // what is queued leaves either way: the close frame is among it
  if (ws_finished_) return;
  ws_finished_ = true;
  CloseNow();
}

}  // namespace quorvin::server
