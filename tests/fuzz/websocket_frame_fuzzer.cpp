// The WebSocket frame reader alone, fed arbitrary bytes cut into arbitrary pieces, reading a
// client's frames (masked) or a server's (unmasked), with compression agreed or not.
//
// Input: a flags byte, a count byte c (0-15), c piece lengths (1-256 each), then the frames.
// Flags: bit 0 reads a client's frames (they must be masked), else a server's; bit 1 agrees
// compression (RSV1 may mark a message); bit 2 lowers the message limit to 64 bytes (else 4096).
//
// After every input: the reader hands out the same messages, control frames, result, close code
// and reason whether the bytes come in the pieces or all at once; calls its handler in order (a
// message begins, its data, it ends; control frames whole, between or inside messages); no
// message beyond the limit, no control payload beyond 125 bytes; a close whose payload is empty
// or a sendable code with a UTF-8 reason, and nothing after it; an uncompressed text message is
// UTF-8 by a check of the fuzzer's own; a fault is 1002, 1007 or 1009 with a reason, and the
// reader reads nothing after it; and the sanitizers see no fault.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvin/platform/web/websocket_frame.h"

#include "fuzz_site.h"

namespace quorvin::fuzz {
namespace {

using web::websocket::FrameReader;
using web::websocket::Opcode;

// UTF-8 as the Unicode standard has it, decoded a character at a time: none of the frame
// reader's code.
bool WellFormedUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // the character is cut off
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<std::uint8_t>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// What the handler was given, checked as it comes.
class Recorder final : public FrameReader::Handler {
 public:
  explicit Recorder(const FrameReader::Options& options) : options_(options) {}

  void MessageBegins(Opcode opcode, bool compressed) override {
    Check(!closed_, "a message after the close");
    Check(!open_, "a message began inside another");
    Check(opcode == Opcode::kText || opcode == Opcode::kBinary, "a message of another opcode");
    Check(!compressed || options_.compression, "a compressed message with no compression agreed");
    open_ = true;
    text_ = opcode == Opcode::kText;
    compressed_ = compressed;
    message_.clear();
    events += text_ ? "T" : "B";
    events += compressed ? "z:" : ":";
  }

  void MessageData(std::string_view bytes) override {
    Check(open_, "data outside a message");
    message_ += bytes;
    Check(message_.size() <= options_.max_message, "a message beyond the limit");
  }

  void MessageEnds() override {
    Check(open_, "a message ended that had not begun");
    open_ = false;
    if (text_ && !compressed_)
      Check(WellFormedUtf8(message_), "a text message that is not UTF-8", message_);
    events += message_ + "\x01";
  }

  void Control(Opcode opcode, std::string_view payload) override {
    Check(!closed_, "a control frame after the close");
    Check(payload.size() <= web::websocket::kMaxControlPayload, "a control frame beyond 125 bytes");
    if (opcode == Opcode::kClose) {
      closed_ = true;
      Check(payload.size() != 1, "a close of one byte");
      if (payload.size() >= 2) {
        const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                     static_cast<std::uint8_t>(payload[1]));
        Check(web::websocket::SendableCloseCode(code), "a close with a code no peer may send");
        Check(WellFormedUtf8(payload.substr(2)), "a close reason that is not UTF-8");
      }
    } else {
      Check(opcode == Opcode::kPing || opcode == Opcode::kPong,
            "a control frame of another opcode");
    }
    events += opcode == Opcode::kClose ? "C:" : opcode == Opcode::kPing ? "P:" : "p:";
    events.append(payload).append("\x01");
  }

  std::string events;

 private:
  const FrameReader::Options& options_;
  bool open_ = false;
  bool text_ = false;
  bool compressed_ = false;
  bool closed_ = false;
  std::string message_;
};

struct Reading {
  std::string events;
  FrameReader::Result result;
  std::uint16_t code;
  std::string error;
};

Reading Read(std::string_view input, const std::vector<std::size_t>& pieces,
             const FrameReader::Options& options) {
  Recorder recorder(options);
  FrameReader reader(recorder, options);
  FrameReader::Result result = FrameReader::Result::kNeedMore;
  std::size_t at = 0;
  std::size_t next = 0;
  while (at < input.size()) {
    const std::size_t n =
        next < pieces.size() ? std::min(pieces[next++], input.size() - at) : input.size() - at;
    const FrameReader::Result was = result;
    const std::size_t before = recorder.events.size();
    result = reader.Feed(input.substr(at, n));
    at += n;
    if (was != FrameReader::Result::kNeedMore) {
      Check(result == was, "the reader read on after a close or a fault");
      Check(recorder.events.size() == before,
            "the handler heard of frames after a close or a fault");
    }
  }
  if (result == FrameReader::Result::kBad) {
    const std::uint16_t code = reader.CloseCode();
    Check(code == 1002 || code == 1007 || code == 1009, "a fault with an unexpected close code");
    Check(!reader.Error().empty(), "a fault without a reason");
  }
  return {recorder.events, result, reader.CloseCode(), std::string(reader.Error())};
}

}  // namespace

int WebSocketFrameOne(const std::uint8_t* data, std::size_t size) {
  InputReader in(data, size);
  const std::uint8_t flags = in.Byte();
  std::vector<std::size_t> pieces(in.Byte() & 15);
  for (std::size_t& piece : pieces) piece = std::size_t{in.Byte()} + 1;
  const std::string_view frames = in.Rest();

  const FrameReader::Options options{.masked = (flags & 1) != 0,
                                     .compression = (flags & 2) != 0,
                                     .max_message = (flags & 4) != 0 ? 64u : 4096u};
  const Reading cut = Read(frames, pieces, options);
  const Reading whole = Read(frames, {}, options);
  Check(cut.events == whole.events && cut.result == whole.result && cut.code == whole.code &&
            cut.error == whole.error,
        "the frames read differ with how the bytes are cut",
        cut.events + "\n----\n" + whole.events);
  return 0;
}

}  // namespace quorvin::fuzz

#ifndef QUORVIN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return quorvin::fuzz::WebSocketFrameOne(data, size);
}
#endif
