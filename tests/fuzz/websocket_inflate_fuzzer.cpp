// permessage-deflate's message deflater alone: arbitrary payloads inflated under a bound, as a
// peer's compressed messages are, and arbitrary messages compressed by one side and inflated by
// the other, with the parameters the input picks.
//
// Input: a flags byte, a limit byte L (the bound is L * 64 bytes), a count byte c (0-3), c
// message lengths (0-255 each; the last message takes the rest), then the bytes. Flags: bit 0
// inflates as the server (else the client); bit 1 sets no context takeover for both sides; bits
// 4-6 pick the compressing side's window (9 + value, at most 15).
//
// After every input: each payload inflates to no more than the bound, or is refused (too big,
// or not deflate), after which the deflater is not used again, as a connection that closes; the
// same bytes as messages come back whole and unchanged through Compress and Decompress, in
// order, whatever the window and context takeover, and the first of them inflates within a bound
// of exactly its size and not within one byte less; and the sanitizers see no fault.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvin/platform/web/websocket_deflate.h"

#include "fuzz_site.h"

namespace quorvin::fuzz {

int WebSocketInflateOne(const std::uint8_t* data, std::size_t size) {
  using web::websocket::DeflateParams;
  using web::websocket::MessageDeflater;
  InputReader in(data, size);
  const std::uint8_t flags = in.Byte();
  const std::size_t limit = std::size_t{in.Byte()} * 64;
  std::vector<std::size_t> lengths(in.Byte() & 3);
  for (std::size_t& length : lengths) length = in.Byte();
  std::string_view rest = in.Rest();
  std::vector<std::string> messages;
  for (const std::size_t length : lengths) {
    const std::size_t n = std::min(length, rest.size());
    messages.emplace_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  messages.emplace_back(rest);

  const bool server = (flags & 1) != 0;
  DeflateParams params;
  params.server_no_context_takeover = params.client_no_context_takeover = (flags & 2) != 0;
  const int bits = std::min(15, 9 + ((flags >> 4) & 7));
  params.server_max_window_bits = params.client_max_window_bits = bits;

  // The bytes as a peer's compressed payloads.
  {
    MessageDeflater receiver(params, server);
    std::string out;
    for (const std::string& payload : messages) {
      const MessageDeflater::Result result = receiver.Decompress(payload, limit, out);
      Check(out.size() <= limit, "a payload inflated beyond the bound");
      if (result != MessageDeflater::Result::kOk) break;
    }
  }

  // The bytes as messages, from one side to the other.
  MessageDeflater sender(params, !server);
  MessageDeflater receiver(params, server);
  std::string wire;
  std::string back;
  for (const std::string& message : messages) {
    sender.Compress(message, wire);
    Check(receiver.Decompress(wire, message.size(), back) == MessageDeflater::Result::kOk,
          "a compressed message does not inflate", message);
    Check(back == message, "a message came back changed", message);
  }
  if (!messages[0].empty()) {
    MessageDeflater fresh_sender(params, !server);
    fresh_sender.Compress(messages[0], wire);
    MessageDeflater bound(params, server);
    Check(bound.Decompress(wire, messages[0].size() - 1, back) == MessageDeflater::Result::kTooBig,
          "a message inflated within a bound smaller than itself");
    Check(back.size() < messages[0].size(), "the bound let the whole message through");
  }
  return 0;
}

}  // namespace quorvin::fuzz

#ifndef QUORVIN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return quorvin::fuzz::WebSocketInflateOne(data, size);
}
#endif
