#include "quorvin/platform/web/websocket_deflate.h"

#include <zlib.h>

#include <cstring>
#include <new>
#include <vector>

#include "quorvin/platform/core/text.h"

namespace quorvin::web::websocket {

namespace {

constexpr std::string_view kName = "permessage-deflate";
// What ends every compressed message's deflate stream and is left off on the wire.
constexpr char kTail[4] = {0x00, 0x00, static_cast<char>(0xFF), static_cast<char>(0xFF)};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char by) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(by);
    parts.push_back(Trim(s.substr(0, at)));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// One parameter of an offer or answer: its name, and its value with any quotes taken off.
struct Param {
  std::string_view name;
  std::string_view value;
  bool has_value = false;
};

Param ParseParam(std::string_view text) {
  Param p;
  const auto eq = text.find('=');
  p.name = Trim(text.substr(0, eq));
  if (eq != std::string_view::npos) {
    p.has_value = true;
    p.value = Trim(text.substr(eq + 1));
    if (p.value.size() >= 2 && p.value.front() == '"' && p.value.back() == '"') {
      p.value = p.value.substr(1, p.value.size() - 2);
    }
  }
  return p;
}

// A window size of 8 to 15 bits; 0 when the text is none.
int WindowBits(std::string_view text) {
  if (text.size() == 1 && text[0] >= '8' && text[0] <= '9') return text[0] - '0';
  if (text.size() == 2 && text[0] == '1' && text[1] >= '0' && text[1] <= '5') return 10 + (text[1] - '0');
  return 0;
}

}  // namespace

std::optional<DeflateParams> AcceptDeflate(std::string_view offers, std::string& answer) {
  for (std::string_view offer : Split(offers, ',')) {
    const std::vector<std::string_view> parts = Split(offer, ';');
    if (!platform::SameText(parts[0], kName)) continue;
    DeflateParams params;
    bool ok = true;
    bool seen[4] = {};
    for (std::size_t i = 1; i < parts.size() && ok; ++i) {
      const Param p = ParseParam(parts[i]);
      if (p.name == "server_no_context_takeover" && !p.has_value && !seen[0]) {
        seen[0] = true;
        params.server_no_context_takeover = true;
      } else if (p.name == "client_no_context_takeover" && !p.has_value && !seen[1]) {
        seen[1] = true;
        params.client_no_context_takeover = true;
      } else if (p.name == "server_max_window_bits" && p.has_value && !seen[2]) {
        seen[2] = true;
        params.server_max_window_bits = WindowBits(p.value);
        // zlib's raw deflate has no 256-byte window: an offer that asks for one is passed over.
        ok = params.server_max_window_bits >= 9;
      } else if (p.name == "client_max_window_bits" && !seen[3]) {
        // The client says it can use a smaller window; this side inflates with the largest,
        // which takes any, so it asks for none.
        seen[3] = true;
        ok = !p.has_value || WindowBits(p.value) != 0;
      } else {
        ok = false;
      }
    }
    if (!ok) continue;
    answer = kName;
    if (params.server_no_context_takeover) answer += "; server_no_context_takeover";
    if (params.client_no_context_takeover) answer += "; client_no_context_takeover";
    if (seen[2]) answer += "; server_max_window_bits=" + std::to_string(params.server_max_window_bits);
    return params;
  }
  return std::nullopt;
}

std::string_view DeflateOffer() { return "permessage-deflate; client_max_window_bits"; }

std::optional<DeflateParams> ReadDeflateAnswer(std::string_view answer, std::string& error) {
  const std::vector<std::string_view> extensions = Split(answer, ',');
  if (extensions.size() != 1) {
    error = "the server answered with extensions that were not offered: " + std::string(answer);
    return std::nullopt;
  }
  const std::vector<std::string_view> parts = Split(extensions[0], ';');
  if (!platform::SameText(parts[0], kName)) {
    error = "the server answered with an extension that was not offered: " + std::string(parts[0]);
    return std::nullopt;
  }
  DeflateParams params;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const Param p = ParseParam(parts[i]);
    if (p.name == "server_no_context_takeover" && !p.has_value) {
      params.server_no_context_takeover = true;
    } else if (p.name == "client_no_context_takeover" && !p.has_value) {
      params.client_no_context_takeover = true;
    } else if (p.name == "server_max_window_bits" && WindowBits(p.value) != 0) {
      params.server_max_window_bits = WindowBits(p.value);
    } else if (p.name == "client_max_window_bits" && WindowBits(p.value) != 0) {
      params.client_max_window_bits = WindowBits(p.value);
      if (params.client_max_window_bits < 9) {
        error = "the server asks for a compression window of 256 bytes, which this client cannot make";
        return std::nullopt;
      }
    } else {
      error = "the server's permessage-deflate answer has a parameter that is not allowed: " + std::string(parts[i]);
      return std::nullopt;
    }
  }
  return params;
}

struct MessageDeflater::Streams {
  z_stream deflate{};
  z_stream inflate{};
  bool deflating = false;
  bool inflating = false;

  ~Streams() {
    if (deflating) deflateEnd(&deflate);
    if (inflating) inflateEnd(&inflate);
  }
};

MessageDeflater::MessageDeflater(DeflateParams params, bool server) : params_(params), server_(server) {}

MessageDeflater::~MessageDeflater() = default;

void MessageDeflater::Compress(std::string_view message, std::string& out) {
  if (!streams_) streams_ = std::make_unique<Streams>();
  Streams& s = *streams_;
  const int bits = server_ ? params_.server_max_window_bits : params_.client_max_window_bits;
  if (!s.deflating) {
    // A raw stream (negative bits); memory level 8, zlib's default.
    if (deflateInit2(&s.deflate, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
    s.deflating = true;
  }
  out.resize(deflateBound(&s.deflate, static_cast<uLong>(message.size())) + 16);
  s.deflate.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
  s.deflate.avail_in = static_cast<uInt>(message.size());
  std::size_t have = 0;
  for (;;) {
    s.deflate.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    s.deflate.avail_out = static_cast<uInt>(out.size() - have);
    deflate(&s.deflate, Z_SYNC_FLUSH);
    have = out.size() - s.deflate.avail_out;
    // A sync flush ends with the empty stored block's four bytes once all input is taken.
    if (s.deflate.avail_in == 0 && s.deflate.avail_out > 0) break;
    out.resize(out.size() * 2);
  }
  out.resize(have);
  if (out.size() >= 4 && std::memcmp(out.data() + out.size() - 4, kTail, 4) == 0) out.resize(out.size() - 4);
  // An empty message right after another: zlib has nothing to flush and writes nothing, not
  // even the empty block's first byte. Without it the tail the peer adds is read as the start
  // of a block, and the next message as its contents.
  if (out.empty()) out.push_back('\0');
  const bool fresh = server_ ? params_.server_no_context_takeover : params_.client_no_context_takeover;
  if (fresh) deflateReset(&s.deflate);
}

MessageDeflater::Result MessageDeflater::Decompress(std::string_view payload, std::size_t limit, std::string& out) {
  if (!streams_) streams_ = std::make_unique<Streams>();
  Streams& s = *streams_;
  if (!s.inflating) {
    // The largest window inflates what any smaller one made.
    if (inflateInit2(&s.inflate, -15) != Z_OK) throw std::bad_alloc();
    s.inflating = true;
  }
  out.clear();
  // An empty message compresses to one zero byte; a sender that sends no byte at all means the
  // empty message too. The tail alone would leave the stream mid-block for the next message.
  if (payload.empty()) return Result::kOk;
  char chunk[16 * 1024];
  Result result = Result::kOk;
  // The message's payload, then the tail the sender left off.
  for (std::string_view input : {payload, std::string_view(kTail, 4)}) {
    s.inflate.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    s.inflate.avail_in = static_cast<uInt>(input.size());
    while (result == Result::kOk) {
      s.inflate.next_out = reinterpret_cast<Bytef*>(chunk);
      s.inflate.avail_out = sizeof chunk;
      const int rc = inflate(&s.inflate, Z_SYNC_FLUSH);
      const std::size_t made = sizeof chunk - s.inflate.avail_out;
      if (made > limit - out.size()) {
        result = Result::kTooBig;
        break;
      }
      out.append(chunk, made);
      if (rc == Z_STREAM_END) {
        // A final block: what follows would start a new stream, which a message never does.
        inflateReset(&s.inflate);
        if (s.inflate.avail_in > 0 && input.data() != kTail) result = Result::kBad;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        result = Result::kBad;
        break;
      }
      // All taken and nothing more held back (the chunk was not filled).
      if (s.inflate.avail_in == 0 && s.inflate.avail_out > 0) break;
      if (rc == Z_BUF_ERROR && made == 0) break;
    }
    if (result != Result::kOk) break;
  }
  const bool fresh = server_ ? params_.client_no_context_takeover : params_.server_no_context_takeover;
  // After a fault the stream's state is lost: the connection closes, so it is not used again.
  if (fresh || result != Result::kOk) inflateReset(&s.inflate);
  return result;
}

}  // namespace quorvin::web::websocket
