#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// permessage-deflate (RFC 7692): the agreement on its parameters in the opening handshake, and
// the compression of whole messages with zlib once agreed.
namespace quorvin::web::websocket {

struct DeflateParams {
  bool server_no_context_takeover = false;  // the server starts each message afresh
  bool client_no_context_takeover = false;  // the client does
  int server_max_window_bits = 15;          // the window the server compresses with
  int client_max_window_bits = 15;          // the window the client compresses with
};

// The server's side: the first permessage-deflate offer among a request's
// Sec-WebSocket-Extensions values that it can take, with its answer (that header's value in
// the 101) in `answer`. nullopt when there is none.
std::optional<DeflateParams> AcceptDeflate(std::string_view offers, std::string& answer);

// The client's side: what it offers, and what it makes of the server's answer (nullopt, with
// the reason in `error`, for an answer the offer does not allow).
std::string_view DeflateOffer();
std::optional<DeflateParams> ReadDeflateAnswer(std::string_view answer, std::string& error);

// Compresses the messages one side sends and inflates those it receives, under the parameters
// agreed. zlib's state is made on first use, so a connection that sends nothing compressed
// holds none.
class MessageDeflater {
 public:
  MessageDeflater(DeflateParams params, bool server);
  ~MessageDeflater();
  MessageDeflater(const MessageDeflater&) = delete;
  MessageDeflater& operator=(const MessageDeflater&) = delete;

  // The payload of a compressed message carrying `message`, in `out` (replaced).
  void Compress(std::string_view message, std::string& out);

  enum class Result { kOk, kTooBig, kBad };
  // Inflates a received message's payload into `out` (replaced): kTooBig when it would be
  // larger than `limit` bytes (it stops there: a small message cannot make it inflate
  // gigabytes), kBad when it is not a deflate stream.
  Result Decompress(std::string_view payload, std::size_t limit, std::string& out);

 private:
  struct Streams;
  DeflateParams params_;
  bool server_;
  std::unique_ptr<Streams> streams_;
};

}  // namespace quorvin::web::websocket
