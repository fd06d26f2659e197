#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The WebSocket wire format (RFC 6455): frames written and read, with no socket in sight. The
// reader is fed bytes in pieces of any size and hands out messages in pieces as they arrive,
// so that it can be driven by a connection, a test or a fuzzer alike.
namespace quorvin::web::websocket {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// The close codes this side sends of its own.
namespace close_code {
constexpr std::uint16_t kNormal = 1000;
constexpr std::uint16_t kGoingAway = 1001;
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kUnsupportedData = 1003;
constexpr std::uint16_t kNoStatus = 1005;  // reported only: the close frame carried no code
constexpr std::uint16_t kAbnormal = 1006;  // reported only: the connection ended without a close
constexpr std::uint16_t kInvalidData = 1007;
constexpr std::uint16_t kPolicy = 1008;
constexpr std::uint16_t kTooBig = 1009;
constexpr std::uint16_t kInternalError = 1011;
}  // namespace close_code

// The most a control frame (close, ping, pong) may carry.
constexpr std::size_t kMaxControlPayload = 125;

// Whether a close frame may carry `code`: the ones RFC 6455 defines for use on the wire
// (1000-1003, 1007-1011), the three registered with IANA since (1012-1014), and those left to
// libraries and applications (3000-4999). 1004-1006 and 1015 are reserved and never sent.
bool SendableCloseCode(std::uint16_t code);

using Mask = std::array<std::uint8_t, 4>;

// Appends one frame to `out`: its head and `payload`, masked with `mask` when one is given (a
// client masks every frame; a server never does). `compressed` sets RSV1, which marks the
// first frame of a message compressed with permessage-deflate.
void AppendFrame(std::string& out, Opcode opcode, std::string_view payload, bool fin = true,
                 bool compressed = false, const Mask* mask = nullptr);

// The payload of a close frame: the code, then the reason (cut to what a control frame holds,
// at a character boundary).
std::string ClosePayload(std::uint16_t code, std::string_view reason);

// Checks UTF-8 as it arrives in pieces: a character may be split between two pieces. Refuses
// what the Unicode standard calls ill-formed: overlong forms, surrogates, code points beyond
// U+10FFFF, stray continuation bytes.
class Utf8Validator {
 public:
  // False once the text seen so far cannot be the start of valid UTF-8.
  bool Feed(std::string_view bytes);
  // The text ended: true when it ended on a character's end.
  bool Complete() const { return state_ == 0; }
  void Reset() { state_ = 0; }

 private:
  std::uint32_t state_ = 0;
};

// Reads the frames that arrive from one peer and hands each message to a Handler: its start,
// its payload in pieces, unmasked, and its end; control frames whole. Checks everything the
// protocol asks a receiver to check, and on the first fault stops with the close code that
// answers it (1002 for broken framing, 1007 for text that is not UTF-8, 1009 for a message
// beyond the limit). Holds only a control frame's payload and a few bytes of a frame's head.
class FrameReader {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // A text or binary message begins; `compressed`: its payload is deflated (RSV1 was set).
    virtual void MessageBegins(Opcode opcode, bool compressed) = 0;
    // A piece of the message's payload; the pieces in order are the whole of it.
    virtual void MessageData(std::string_view bytes) = 0;
    virtual void MessageEnds() = 0;
    // A ping, a pong, or a close (whose payload has been checked: empty, or a sendable code and
    // a UTF-8 reason). Nothing is read after a close.
    virtual void Control(Opcode opcode, std::string_view payload) = 0;
  };

  struct Options {
    bool masked = true;          // the peer is a client, whose frames must be masked
    bool compression = false;    // permessage-deflate is on: RSV1 may mark a message
    std::size_t max_message = 16 * 1024 * 1024;  // payload bytes of one message, as sent
  };

  enum class Result { kNeedMore, kClosed, kBad };

  FrameReader(Handler& handler, Options options);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Reads what `bytes` holds. kNeedMore: all taken; kClosed: a close frame came, and what
  // follows it is ignored; kBad: a fault, which CloseCode and Error describe (later calls say
  // kBad again and read nothing).
  Result Feed(std::string_view bytes);

  std::uint16_t CloseCode() const { return close_code_; }
  std::string_view Error() const { return error_; }
  // Reads nothing more: the handler has seen enough (the connection is closing).
  void Stop() {
    if (state_ != State::kBad) state_ = State::kClosed;
  }
  // A message has begun and not ended.
  bool InMessage() const { return in_message_; }

 private:
  enum class State { kHead, kPayload, kClosed, kBad };

  Result Fail(std::uint16_t code, std::string error);
  bool Refuse(std::uint16_t code, std::string error);
  // The head in head_ is whole: checks it and prepares for its payload.
  bool StartFrame();
  // The frame's payload has all come.
  bool EndFrame();
  void Unmask(std::string_view bytes);
  std::size_t HeadLength() const;

  Handler& handler_;
  Options options_;
  State state_ = State::kHead;
  std::array<std::uint8_t, 14> head_{};
  std::size_t head_have_ = 0;
  // The frame being read.
  Opcode opcode_ = Opcode::kContinuation;
  bool fin_ = false;
  bool masked_ = false;
  Mask mask_{};
  std::uint64_t remaining_ = 0;
  std::uint64_t mask_offset_ = 0;
  // The message being read.
  bool in_message_ = false;
  bool text_ = false;
  bool compressed_ = false;
  std::uint64_t message_length_ = 0;
  Utf8Validator utf8_;
  std::string control_;   // a control frame's payload as it arrives
  std::string unmasked_;  // scratch for unmasking
  std::uint16_t close_code_ = 0;
  std::string error_;
};

}  // namespace quorvin::web::websocket
