#include "quorvin/platform/web/websocket.h"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace quorvin::web {

using websocket::Opcode;
namespace close_code = websocket::close_code;

namespace {

// Scratch strings that grew for one large message give their memory back, so that a quiet
// connection holds little.
constexpr std::size_t kKeptScratch = 64 * 1024;

void Release(std::string& scratch) {
  if (scratch.capacity() > kKeptScratch) std::string().swap(scratch);
}

// Messages shorter than this go uncompressed: deflate's framing would outweigh its gain.
constexpr std::size_t kCompressFrom = 16;

websocket::Mask NewMask() {
  // A client masks its frames so that what it sends cannot be chosen byte for byte by a
  // script; the masks must not be predictable, which a seeded generator per thread is not
  // within reach of a script.
  thread_local std::mt19937 generator{std::random_device{}()};
  const std::uint32_t r = generator();
  return {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r >> 16),
          static_cast<std::uint8_t>(r >> 24)};
}

}  // namespace

// Turns the reader's events into the session's.
class TWebSocket::Reader final : public websocket::FrameReader::Handler {
 public:
  Reader(TWebSocket& owner, websocket::FrameReader::Options options) : owner_(owner), frames(*this, options) {}

  void MessageBegins(Opcode opcode, bool compressed) override {
    owner_.message_opcode_ = opcode;
    owner_.message_compressed_ = compressed;
    owner_.message_.clear();
  }
  void MessageData(std::string_view bytes) override { owner_.message_.append(bytes); }
  void MessageEnds() override { owner_.Deliver(); }
  void Control(Opcode opcode, std::string_view payload) override {
    if (opcode == Opcode::kPing) {
      if (owner_.state_ == State::kOpen) owner_.SendFrame(Opcode::kPong, payload);
    } else if (opcode == Opcode::kPong) {
      if (owner_.OnPong && owner_.state_ == State::kOpen) owner_.OnPong(payload);
    } else {
      owner_.PeerClosed(payload);
    }
  }

 private:
  TWebSocket& owner_;

 public:
  websocket::FrameReader frames;
};

TWebSocket::TWebSocket(Role role, WebSocketOptions options)
    : role_(role), options_(std::move(options)), timer_([this] { Timer(); }) {}

TWebSocket::~TWebSocket() = default;

void TWebSocket::Attach(Transport& transport, std::optional<websocket::DeflateParams> deflate, std::string protocol) {
  transport_ = &transport;
  protocol_ = std::move(protocol);
  websocket::FrameReader::Options frames;
  frames.masked = role_ == Role::kServer;
  frames.compression = deflate.has_value();
  // A compressed payload may come out a little larger than what it carries; the bound that
  // counts is the one on what it inflates to.
  frames.max_message = options_.max_message + (deflate ? options_.max_message / 8 + 1024 : 0);
  reader_ = std::make_unique<Reader>(*this, frames);
  if (deflate) deflater_ = std::make_unique<websocket::MessageDeflater>(*deflate, role_ == Role::kServer);
  last_heard_ = platform::Deadline::Clock::now();
  // What the program sent before the handshake was done goes first.
  if (!early_.empty()) {
    transport.Send(early_);
    std::string().swap(early_);
  }
  if (state_ == State::kClosing) {
    timer_.After(kCloseWait);
    return;
  }
  state_ = State::kOpen;
  ArmTimer();
  if (OnOpen) OnOpen();
}

void TWebSocket::Received(std::string_view bytes) {
  if (!reader_ || reported_) return;
  // The program may let go of its hold inside a callback.
  const std::shared_ptr<TWebSocket> self = weak_from_this().lock();
  last_heard_ = platform::Deadline::Clock::now();
  ping_out_ = false;
  // A peer that is still sending what it sent before it saw this side's close is not silent.
  if (state_ == State::kClosing) timer_.After(kCloseWait);
  if (reader_->frames.Feed(bytes) == websocket::FrameReader::Result::kBad) {
    Fail(reader_->frames.CloseCode(), reader_->frames.Error());
  }
}

void TWebSocket::Deliver() {
  std::string_view data = message_;
  const bool text = message_opcode_ == Opcode::kText;
  if (message_compressed_) {
    switch (deflater_->Decompress(message_, options_.max_message, inflated_)) {
      case websocket::MessageDeflater::Result::kOk:
        break;
      case websocket::MessageDeflater::Result::kTooBig:
        return Fail(close_code::kTooBig, "a message that inflates beyond " + std::to_string(options_.max_message) + " bytes");
      case websocket::MessageDeflater::Result::kBad:
        return Fail(close_code::kInvalidData, "a compressed message that does not inflate");
    }
    data = inflated_;
    websocket::Utf8Validator utf8;
    if (text && (!utf8.Feed(data) || !utf8.Complete())) {
      return Fail(close_code::kInvalidData, "a text message that is not UTF-8");
    }
  }
  // What the peer sent before it saw this side's close still counts: nothing it sent is lost.
  if ((state_ == State::kOpen || state_ == State::kClosing) && OnMessage) OnMessage(data, text);
  Release(message_);
  Release(inflated_);
}

bool TWebSocket::SendText(std::string_view text) { return SendMessage(Opcode::kText, text); }

bool TWebSocket::SendBinary(std::string_view data) { return SendMessage(Opcode::kBinary, data); }

bool TWebSocket::Ping(std::string_view payload) {
  if (payload.size() > websocket::kMaxControlPayload) throw std::invalid_argument("a ping carries at most 125 bytes");
  if (state_ != State::kOpen) return false;
  return SendFrame(Opcode::kPing, payload);
}

bool TWebSocket::SendMessage(Opcode opcode, std::string_view data) {
  if (state_ != State::kOpen && state_ != State::kConnecting) return false;
  if (deflater_ && data.size() >= kCompressFrom) {
    std::string compressed;
    deflater_->Compress(data, compressed);
    return SendFrame(opcode, compressed, true);
  }
  return SendFrame(opcode, data);
}

bool TWebSocket::SendFrame(Opcode opcode, std::string_view payload, bool compressed) {
  if (transport_ == nullptr) {
    // Before the handshake is done, frames wait here (uncompressed: nothing is agreed yet).
    if (state_ != State::kConnecting && !(state_ == State::kClosing && reader_ == nullptr)) return false;
    if (early_.size() > kQueueLimit) return false;
    if (role_ == Role::kClient) {
      const websocket::Mask mask = NewMask();
      websocket::AppendFrame(early_, opcode, payload, true, false, &mask);
    } else {
      websocket::AppendFrame(early_, opcode, payload, true, false);
    }
    return early_.size() < kHighWater;
  }
  // A program that sent on after being told to wait, and so far beyond it: the peer does not
  // read, and the server holds no more for it.
  if (transport_->Queued() > kQueueLimit) {
    const std::string error = "the peer does not read: " + std::to_string(transport_->Queued()) + " bytes wait for it";
    Transport* t = transport_;
    transport_ = nullptr;
    if (reader_) reader_->frames.Stop();
    if (OnError) OnError(error);
    Report(close_code::kAbnormal, "");
    t->Finish(true);
    return false;
  }
  frame_.clear();
  if (role_ == Role::kClient) {
    const websocket::Mask mask = NewMask();
    websocket::AppendFrame(frame_, opcode, payload, true, compressed, &mask);
  } else {
    websocket::AppendFrame(frame_, opcode, payload, true, compressed);
  }
  transport_->Send(frame_);
  Release(frame_);
  return CheckQueue();
}

bool TWebSocket::CheckQueue() {
  if (transport_ == nullptr) return false;
  if (transport_->Queued() < kHighWater) return true;
  drain_wanted_ = true;
  transport_->WantWritable();
  return false;
}

void TWebSocket::Writable() {
  if (transport_ == nullptr || !drain_wanted_) return;
  if (transport_->Queued() > 0) {
    transport_->WantWritable();
    return;
  }
  drain_wanted_ = false;
  const std::shared_ptr<TWebSocket> self = weak_from_this().lock();
  if (OnDrained && state_ == State::kOpen) OnDrained();
}

std::size_t TWebSocket::BufferedAmount() const { return transport_ != nullptr ? transport_->Queued() : 0; }

void TWebSocket::Close(std::uint16_t code, std::string_view reason) {
  if (!websocket::SendableCloseCode(code) || code == 1015) {
    throw std::invalid_argument("the close code " + std::to_string(code) + " cannot be sent");
  }
  if (state_ != State::kOpen && state_ != State::kConnecting) return;
  const std::string payload = websocket::ClosePayload(code, reason);
  state_ = State::kClosing;
  close_sent_ = true;
  close_code_ = code;
  close_reason_ = payload.substr(2);
  SendFrame(Opcode::kClose, payload);
  // The peer answers with its close; one that does not is not waited for long.
  if (state_ == State::kClosing && transport_ != nullptr) timer_.After(kCloseWait);
}

void TWebSocket::PeerClosed(std::string_view payload) {
  std::uint16_t code = close_code::kNoStatus;
  std::string_view reason;
  if (payload.size() >= 2) {
    code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]));
    reason = payload.substr(2);
  }
  const std::string kept(reason);
  if (!close_sent_) {
    // The answer echoes the code; a close without one is answered by a close without one.
    close_sent_ = true;
    SendFrame(Opcode::kClose, code == close_code::kNoStatus ? std::string_view() : payload.substr(0, 2));
  }
  Transport* t = transport_;
  transport_ = nullptr;
  Report(code, kept);
  // The server ends the TCP connection first, so that the client's side does not wait in
  // TIME_WAIT; a client closes too, rather than wait for a server that may not.
  if (t != nullptr) t->Finish(false);
}

void TWebSocket::Fail(std::uint16_t code, std::string_view error) {
  if (reported_) return;
  const std::string what(error);
  if (!close_sent_ && transport_ != nullptr) {
    close_sent_ = true;
    SendFrame(Opcode::kClose, websocket::ClosePayload(code, what));
  }
  Transport* t = transport_;
  transport_ = nullptr;
  if (reader_) reader_->frames.Stop();
  if (OnError) OnError(what);
  Report(code, what);
  if (t != nullptr) t->Finish(false);
}

void TWebSocket::Ended(std::string_view error) {
  transport_ = nullptr;
  if (reported_) return;
  const std::shared_ptr<TWebSocket> self = weak_from_this().lock();
  if (!error.empty() && OnError) OnError(error);
  Report(close_code::kAbnormal, "");
}

void TWebSocket::Report(std::uint16_t code, std::string_view reason) {
  if (reported_) return;
  reported_ = true;
  state_ = State::kClosed;
  drain_wanted_ = false;
  timer_.Cancel();
  if (reader_) reader_->frames.Stop();
  // Taken off first: the program may drop the session, or set new callbacks, inside.
  const auto told = std::move(OnClose);
  OnClose = nullptr;
  if (told) told(code, reason);
}

void TWebSocket::ArmTimer() {
  using std::chrono::seconds;
  if (state_ != State::kOpen) return;
  platform::Deadline::Clock::time_point next = platform::Deadline::Clock::time_point::max();
  if (options_.ping_interval > seconds(0) && !ping_out_) next = std::min(next, last_heard_ + options_.ping_interval);
  if (options_.idle_timeout > seconds(0)) next = std::min(next, last_heard_ + options_.idle_timeout);
  if (next == platform::Deadline::Clock::time_point::max()) {
    timer_.Cancel();
  } else {
    timer_.At(next);
  }
}

void TWebSocket::Timer() {
  const std::shared_ptr<TWebSocket> self = weak_from_this().lock();
  if (state_ == State::kClosing) {
    // The peer never answered this side's close.
    Transport* t = transport_;
    transport_ = nullptr;
    Report(close_code::kAbnormal, "");
    if (t != nullptr) t->Finish(true);
    return;
  }
  if (state_ != State::kOpen) return;
  const auto now = platform::Deadline::Clock::now();
  using std::chrono::seconds;
  if (options_.idle_timeout > seconds(0) && now - last_heard_ >= options_.idle_timeout) {
    return Fail(close_code::kGoingAway,
                "nothing heard from the peer for " + std::to_string(options_.idle_timeout.count()) + " s");
  }
  if (options_.ping_interval > seconds(0) && !ping_out_ && now - last_heard_ >= options_.ping_interval) {
    ping_out_ = true;
    SendFrame(Opcode::kPing, {});
  }
  ArmTimer();
}

}  // namespace quorvin::web
