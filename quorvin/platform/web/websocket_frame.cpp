/*
 * Writes frames in one pass and reads them with a state machine that can resume between calls.
 * FrameReader::Feed switches between two jobs: gathering a frame's head into head_, and passing
 * payload bytes on. StartFrame checks a complete head and sets the per-frame and per-message
 * fields. The payload is unmasked through ApplyMask and then either gathered into control_ or
 * handed to the Handler as it comes. EndFrame closes the frame and, on a final fragment, the
 * message. Every refusal goes through Fail, which leaves the reader in kBad.
 */
#include "quorvin/platform/web/websocket_frame.h"

#include <algorithm>
#include <cstring>

namespace quorvin::web::websocket {

namespace {

// The packing at the end of Feed can never give this value, because that packing never sets the
// top byte. Once stored, every later Feed fails at once.
constexpr std::uint32_t kUtf8Invalid = 0xFFFFFFFFu;

// Opcodes 0x8 to 0xF have bit 0x8 set, so close, ping and pong all test as control frames.
bool IsControl(Opcode opcode) { return (static_cast<std::uint8_t>(opcode) & 0x8) != 0; }

// XORs `bytes` with `mask`, starting `offset` bytes into the mask's cycle, into `out`.
void ApplyMask(const char* bytes, std::size_t n, const Mask& mask, std::uint64_t offset, char* out) {
  // Eight bytes of the mask's cycle, starting at `offset`. Since 8 is a multiple of the mask's
  // period of 4, one word masks every group of 8. For offset 5 the cycle is mask[1], mask[2],
  // mask[3], mask[0], mask[1], and so on. Going through memcpy in and out keeps byte order and
  // alignment out of the arithmetic.
  std::uint8_t cycle[8];
  for (std::size_t k = 0; k < 8; ++k) cycle[k] = mask[(offset + k) & 3];
  std::uint64_t word_mask = 0;
  std::memcpy(&word_mask, cycle, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes + i, 8);
    word ^= word_mask;
    std::memcpy(out + i, &word, 8);
  }
  // The tail starts at a multiple of 8, so cycle[i & 3] still equals mask[(offset + i) & 3].
  for (; i < n; ++i) out[i] = static_cast<char>(static_cast<std::uint8_t>(bytes[i]) ^ cycle[i & 3]);
}

}  // namespace

// Codes 3000-4999 pass, and so does 1000-1014 except 1004-1006. For example, 1015 and 2000 fail,
// while 1012 and 4000 pass.
bool SendableCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  if (code < 1000 || code > 1014) return false;
  return code != 1004 && code != 1005 && code != 1006;
}

void AppendFrame(std::string& out, Opcode opcode, std::string_view payload, bool fin, bool compressed,
                 const Mask* mask) {
  const std::size_t n = payload.size();
  // At most 2 fixed bytes, 8 of extended length and 4 of mask.
  char head[14];
  std::size_t h = 0;
  head[h++] = static_cast<char>((fin ? 0x80 : 0) | (compressed ? 0x40 : 0) | static_cast<std::uint8_t>(opcode));
  const std::uint8_t mask_bit = mask != nullptr ? 0x80 : 0;
  // The 7-bit field holds lengths 0-125. The values 126 and 127 announce a 16- or 64-bit length in
  // network order: for n = 300 the bytes are 126, then 0x01, 0x2C.
  if (n < 126) {
    head[h++] = static_cast<char>(mask_bit | n);
  } else if (n <= 0xFFFF) {
    head[h++] = static_cast<char>(mask_bit | 126);
    head[h++] = static_cast<char>(n >> 8);
    head[h++] = static_cast<char>(n & 0xFF);
  } else {
    head[h++] = static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) head[h++] = static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF);
  }
  if (mask != nullptr) {
    for (std::uint8_t b : *mask) head[h++] = static_cast<char>(b);
  }
  // Grows `out` once and writes the head and payload in place after whatever `out` already held.
  const std::size_t start = out.size();
  out.resize(start + h + n);
  std::memcpy(out.data() + start, head, h);
  if (mask != nullptr) {
    ApplyMask(payload.data(), n, *mask, 0, out.data() + start + h);
  } else if (n > 0) {
    std::memcpy(out.data() + start + h, payload.data(), n);
  }
}

std::string ClosePayload(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  // Two bytes go to the code, which leaves 123 for the reason. If the cut lands on a continuation
  // byte, it steps back to that character's lead byte. For example, a three-byte character at
  // bytes 122-124 gives keep = 122 and is dropped whole.
  std::size_t keep = std::min(reason.size(), kMaxControlPayload - 2);
  // Cut at a character's start, never inside one: the reason must stay valid UTF-8.
  if (keep < reason.size()) {
    while (keep > 0 && (static_cast<std::uint8_t>(reason[keep]) & 0xC0) == 0x80) --keep;
  }
  payload.append(reason.substr(0, keep));
  return payload;
}

// A failed validator stays failed until Reset.
bool Utf8Validator::Feed(std::string_view bytes) {
  if (state_ == kUtf8Invalid) return false;
  // The state: the continuation bytes still owed, and the range the next one must fall in
  // (narrower after E0, ED, F0 and F4, which is what rules out overlong forms, surrogates and
  // code points beyond U+10FFFF).
  std::uint32_t need = state_ & 0xFF;
  std::uint32_t lo = (state_ >> 8) & 0xFF;
  std::uint32_t hi = (state_ >> 16) & 0xFF;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (need == 0) {
      // ASCII eight bytes at a time: the common case.
      while (i + 8 <= n) {
        std::uint64_t word = 0;
        std::memcpy(&word, p + i, 8);
        // Any byte with its top bit set ends the fast path, and that byte goes through the
        // byte-by-byte branch below.
        if ((word & 0x8080808080808080ull) != 0) break;
        i += 8;
      }
      if (i >= n) break;
      const std::uint8_t c = p[i++];
      if (c < 0x80) continue;
      // Each lead byte sets how many continuation bytes follow and the range of the first one. C0,
      // C1, F5-FF and a stray 80-BF land in the final else. ED A0 80 (a surrogate) fails because
      // A0 exceeds 9F, and E0 80 80 (an overlong form) fails because 80 is below A0.
      lo = 0x80;
      hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
      } else if (c == 0xE0) {
        need = 2;
        lo = 0xA0;
      } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        need = 2;
      } else if (c == 0xED) {
        need = 2;
        hi = 0x9F;
      } else if (c == 0xF0) {
        need = 3;
        lo = 0x90;
      } else if (c >= 0xF1 && c <= 0xF3) {
        need = 3;
      } else if (c == 0xF4) {
        need = 3;
        hi = 0x8F;
      } else {
        state_ = kUtf8Invalid;
        return false;
      }
    } else {
      const std::uint8_t c = p[i++];
      if (c < lo || c > hi) {
        state_ = kUtf8Invalid;
        return false;
      }
      --need;
      // Only the first continuation byte has a narrowed range; the ones after it take 80-BF.
      lo = 0x80;
      hi = 0xBF;
    }
  }
  // need is at most 3, and lo and hi take one byte each. A state of 0 means no character is
  // pending, which is exactly what Complete tests.
  state_ = need == 0 ? 0 : (need | (lo << 8) | (hi << 16));
  return true;
}

FrameReader::FrameReader(Handler& handler, Options options) : handler_(handler), options_(options) {}

// Keeps the close code and reason and leaves the reader in kBad, which every later Feed reports
// without reading.
FrameReader::Result FrameReader::Fail(std::uint16_t code, std::string error) {
  state_ = State::kBad;
  close_code_ = code;
  error_ = std::move(error);
  return Result::kBad;
}

// The form of Fail used by the bool-returning steps StartFrame and EndFrame.
bool FrameReader::Refuse(std::uint16_t code, std::string error) {
  Fail(code, std::move(error));
  return false;
}

// Valid only once head_[1] has arrived. For example, 0x81 0xFE gives 2, plus 2 for a 16-bit
// length, plus 4 for the mask, = 8.
std::size_t FrameReader::HeadLength() const {
  std::size_t length = 2;
  const std::uint8_t len7 = head_[1] & 0x7F;
  if (len7 == 126) length += 2;
  if (len7 == 127) length += 8;
  if ((head_[1] & 0x80) != 0) length += 4;
  return length;
}

// A frame's head or payload may straddle calls; it resumes from head_have_ or remaining_.
FrameReader::Result FrameReader::Feed(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Checked on every pass, so bytes after a close frame, a Stop from the handler, or a fault are
    // left unread.
    if (state_ == State::kBad) return Result::kBad;
    if (state_ == State::kClosed) return Result::kClosed;
    if (state_ == State::kHead) {
      // The head is two bytes and up to twelve more, which the second tells.
      const std::size_t want = head_have_ < 2 ? 2 : HeadLength();
      const std::size_t take = std::min(want - head_have_, bytes.size() - at);
      std::memcpy(head_.data() + head_have_, bytes.data() + at, take);
      head_have_ += take;
      at += take;
      // With two bytes in, HeadLength is known and may ask for more, so the loop goes round to
      // take them.
      if (head_have_ < 2 || head_have_ < HeadLength()) continue;
      if (!StartFrame()) return Result::kBad;
      // A frame with no payload must end here, because the payload branch never runs for it, and
      // would not run at all if the buffer ends with its head.
      if (state_ == State::kPayload && remaining_ == 0 && !EndFrame()) return Result::kBad;
      continue;
    }
    // remaining_ is 64-bit, so the min bounds the take by this buffer before narrowing it to
    // size_t.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - at));
    std::string_view piece = bytes.substr(at, take);
    at += take;
    remaining_ -= take;
    // mask_offset_ carries the mask's phase across pieces. After this, piece points into
    // unmasked_, which is reused for each piece.
    if (masked_) {
      Unmask(piece);
      piece = unmasked_;
    }
    if (IsControl(opcode_)) {
      control_.append(piece);
    } else {
      // A compressed text message is still deflate bytes here, so UTF-8 is only checked
      // uncompressed, and before the handler sees the bytes.
      if (text_ && !compressed_ && !utf8_.Feed(piece)) {
        return Fail(close_code::kInvalidData, "a text message that is not UTF-8");
      }
      handler_.MessageData(piece);
    }
    // The state test skips EndFrame when the handler stopped the reader during MessageData.
    if (state_ == State::kPayload && remaining_ == 0 && !EndFrame()) return Result::kBad;
  }
  // Also reached for an empty `bytes`, which only reports the current state.
  if (state_ == State::kBad) return Result::kBad;
  return state_ == State::kClosed ? Result::kClosed : Result::kNeedMore;
}

// Continuing from mask_offset_ makes a payload split across Feed calls unmask as one.
void FrameReader::Unmask(std::string_view bytes) {
  unmasked_.resize(bytes.size());
  ApplyMask(bytes.data(), bytes.size(), mask_, mask_offset_, unmasked_.data());
  mask_offset_ += bytes.size();
}

// head_have_ is reset first, so the next head starts afresh whatever this one's outcome.
bool FrameReader::StartFrame() {
  const std::uint8_t b0 = head_[0];
  const std::uint8_t b1 = head_[1];
  head_have_ = 0;
  fin_ = (b0 & 0x80) != 0;
  const bool rsv1 = (b0 & 0x40) != 0;
  opcode_ = static_cast<Opcode>(b0 & 0x0F);
  masked_ = (b1 & 0x80) != 0;
  // 0x30 covers RSV2 and RSV3; RSV1 is judged below for each kind of frame.
  if ((b0 & 0x30) != 0) return Refuse(close_code::kProtocolError, "a frame with reserved bits set");
  // A reader of client frames (options_.masked) requires masking, and a reader of server frames
  // refuses it.
  if (masked_ != options_.masked) {
    return Refuse(close_code::kProtocolError, options_.masked ? "an unmasked frame from the client"
                                                            : "a masked frame from the server");
  }
  std::uint64_t length = b1 & 0x7F;
  std::size_t next = 2;
  if (length == 126) {
    length = (std::uint64_t{head_[2]} << 8) | head_[3];
    next = 4;
  } else if (length == 127) {
    length = 0;
    for (std::size_t k = 2; k < 10; ++k) length = (length << 8) | head_[k];
    next = 10;
    if ((length >> 63) != 0) return Refuse(close_code::kProtocolError, "a frame length beyond 63 bits");
  }
  // The mask key follows the extended length, at byte 2, 4 or 10.
  if (masked_) std::memcpy(mask_.data(), head_.data() + next, 4);
  mask_offset_ = 0;
  remaining_ = length;

  // Control frames leave in_message_, text_, compressed_ and message_length_ untouched, so one may
  // arrive between a message's fragments.
  if (IsControl(opcode_)) {
    if (opcode_ != Opcode::kClose && opcode_ != Opcode::kPing && opcode_ != Opcode::kPong) {
      return Refuse(close_code::kProtocolError, "a frame of an unknown opcode");
    }
    if (!fin_) return Refuse(close_code::kProtocolError, "a fragmented control frame");
    if (length > kMaxControlPayload) {
      return Refuse(close_code::kProtocolError, "a control frame longer than 125 bytes");
    }
    if (rsv1) return Refuse(close_code::kProtocolError, "a compressed control frame");
    control_.clear();
    state_ = State::kPayload;
    return true;
  }
  if (opcode_ != Opcode::kContinuation && opcode_ != Opcode::kText && opcode_ != Opcode::kBinary) {
    return Refuse(close_code::kProtocolError, "a frame of an unknown opcode");
  }
  // A continuation needs an open message, and a new text or binary frame needs none open.
  if (opcode_ == Opcode::kContinuation && !in_message_) {
    return Refuse(close_code::kProtocolError, "a continuation frame with no message begun");
  }
  if (opcode_ != Opcode::kContinuation && in_message_) {
    return Refuse(close_code::kProtocolError, "a new message before the last one ended");
  }
  // RSV1 is allowed only on a message's first frame, and only when compression was agreed.
  if (rsv1 && (!options_.compression || opcode_ == Opcode::kContinuation)) {
    return Refuse(close_code::kProtocolError, options_.compression ? "RSV1 set on a continuation frame"
                                                                 : "RSV1 set with no extension agreed");
  }
  // Lengths add up across fragments. With max_message at 16 MiB, fragments of 10 MiB and 7 MiB
  // make 17 MiB, so the second is refused with 1009. The test total < length catches a sum that
  // wrapped.
  const std::uint64_t total = (opcode_ == Opcode::kContinuation ? message_length_ : 0) + length;
  if (total > options_.max_message || total < length) {
    return Refuse(close_code::kTooBig, "a message larger than " + std::to_string(options_.max_message) + " bytes");
  }
  message_length_ = total;
  // The first frame fixes the message's kind and compression and restarts the UTF-8 check, which
  // later fragments continue.
  if (opcode_ != Opcode::kContinuation) {
    in_message_ = true;
    text_ = opcode_ == Opcode::kText;
    compressed_ = rsv1;
    utf8_.Reset();
    state_ = State::kPayload;
    handler_.MessageBegins(opcode_, compressed_);
    return true;
  }
  state_ = State::kPayload;
  return true;
}

bool FrameReader::EndFrame() {
  // Set first, so the next head is read unless a check below refuses or a close sets kClosed.
  state_ = State::kHead;
  if (IsControl(opcode_)) {
    // An empty close is accepted. Otherwise the first two bytes, big-endian, are the code, and the
    // rest must be whole UTF-8 on its own.
    if (opcode_ == Opcode::kClose) {
      if (control_.size() == 1) return Refuse(close_code::kProtocolError, "a close frame of one byte");
      if (control_.size() >= 2) {
        const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(control_[0]) << 8) |
                                                     static_cast<std::uint8_t>(control_[1]));
        if (!SendableCloseCode(code)) {
          return Refuse(close_code::kProtocolError, "the close code " + std::to_string(code));
        }
        Utf8Validator reason;
        if (!reason.Feed(std::string_view(control_).substr(2)) || !reason.Complete()) {
          return Refuse(close_code::kInvalidData, "a close reason that is not UTF-8");
        }
      }
      // Set before the handler runs, so nothing after the close is read.
      state_ = State::kClosed;
    }
    handler_.Control(opcode_, control_);
    return state_ != State::kBad;
  }
  // A non-final fragment leaves the message open for its continuation.
  if (!fin_) return true;
  // Only at the message's end can a character cut short be caught, since any single piece may
  // legitimately end mid-character.
  if (text_ && !compressed_ && !utf8_.Complete()) {
    return Refuse(close_code::kInvalidData, "a text message that ends inside a character");
  }
  // Clearing these makes the next data frame have to be a new text or binary one.
  in_message_ = false;
  message_length_ = 0;
  handler_.MessageEnds();
  return state_ != State::kBad;
}

}  // namespace quorvin::web::websocket
