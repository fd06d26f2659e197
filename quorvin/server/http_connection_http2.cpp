#include "quorvin/server/http_connection.h"

#include <algorithm>

// A connection that speaks HTTP/2: chosen by its first bytes, then handed to an Http2Session.
namespace quorvin::server {

namespace {

// What a client that speaks HTTP/2 sends first.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

thread_local char h2_receive_block[16 * 1024];

}  // namespace

void HttpConnection::ChooseProtocol(std::string_view bytes) {
  if (!limits_.http2) {
    protocol_known_ = true;
    return FeedReader(bytes);
  }
  if (NegotiatedProtocol() == "h2") {
    protocol_known_ = true;
    return StartHttp2(bytes);
  }
  // Without ALPN, a client that knows the server speaks HTTP/2 begins with the preface. Until
  // enough has come to tell, the bytes wait here (under the request head's deadline).
  preface_.append(bytes);
  const std::size_t common = std::min(preface_.size(), kPreface.size());
  const bool preface = std::string_view(preface_).substr(0, common) == kPreface.substr(0, common);
  if (preface && preface_.size() < kPreface.size()) return;
  protocol_known_ = true;
  const std::string first = std::move(preface_);
  preface_ = {};
  if (preface) return StartHttp2(first);
  FeedReader(first);
}

void HttpConnection::StartHttp2(std::string_view first) {
  deadline_.Cancel();
  phase_ = Phase::kHttp2;
  SwitchedProtocol();
  send_limited_ = true;
  LimitSend(std::chrono::seconds(limits_.send_seconds));
  h2_ = std::make_unique<Http2Session>(static_cast<Http2Session::Transport&>(*this), context_, limits_);
  h2_->Receive(first);
}

void HttpConnection::ReadHttp2() {
  if (h2_finished_ || !h2_) return;
  int n = 0;
  try {
    n = ReadSome(h2_receive_block, static_cast<int>(sizeof h2_receive_block));
  } catch (const std::exception&) {
    h2_finished_ = true;
    CloseNow();
    return;
  }
  if (n <= 0) return;
  h2_->Receive(std::string_view(h2_receive_block, static_cast<std::size_t>(n)));
}

void HttpConnection::OfferPlace(bool offered) {
  // The listener's list of connections that give up their places when asked: an HTTP/2 one
  // goes away politely, streams in flight or not.
  if (offered == idle_listed_) return;
  if (offered) {
    context_.AddIdle(*this);
  } else {
    context_.RemoveIdle(*this);
  }
  idle_listed_ = offered;
}

void HttpConnection::EndConnection() {
  h2_finished_ = true;
  CloseNow();
}

}  // namespace quorvin::server
