#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvin/platform/core/deadline.h"
#include "quorvin/platform/web/websocket_deflate.h"
#include "quorvin/platform/web/websocket_frame.h"

namespace quorvin::web {

// What one side asks of its WebSocket connections.
struct WebSocketOptions {
  // The largest message taken, in bytes, after inflating; a larger one closes the connection
  // with 1009.
  std::size_t max_message = 16 * 1024 * 1024;
  // With nothing from the peer for this long a ping goes out (0: none).
  std::chrono::seconds ping_interval{30};
  // With nothing from the peer for this long, pongs included, the connection closes with 1001
  // (0: never).
  std::chrono::seconds idle_timeout{120};
  // permessage-deflate: offered by a client, accepted by a server, when on.
  bool deflate = false;
  // Subprotocols: those a client offers, or those a server takes (the first of the client's
  // list that it names).
  std::vector<std::string> protocols = {};
};

// What a web action asks of a WebSocket it accepts; what it leaves unset is the server's.
struct WebSocketAccept {
  std::vector<std::string> protocols = {};  // subprotocols taken, in the server's order of taste
  std::optional<bool> deflate = {};         // permessage-deflate when the client offers it
  std::optional<std::size_t> max_message = {};  // the largest message taken, in bytes
};

// One WebSocket connection, on either side, as the program holds it: it sends messages from
// anywhere in the loop (inside its callbacks or later), and hears of the messages that arrive
// and of the close. The program keeps it as a shared pointer; the connection holds it too
// while it is open. Everything happens on the loop's thread.
//
// Sending never blocks: a message goes to the connection's queue. Send returns false once
// kHighWater bytes wait for the peer, and OnDrained runs once they have left; a program that
// sends on regardless is cut off (OnError, then OnClose with 1006) once kQueueLimit bytes wait.
class TWebSocket : public std::enable_shared_from_this<TWebSocket> {
 public:
  // What carries the frames: the server's connection after the handshake, or the client's.
  class Transport {
   public:
    // Queues `bytes` for the peer.
    virtual void Send(std::string_view bytes) = 0;
    // The bytes queued that the peer has not taken.
    virtual std::size_t Queued() const = 0;
    // Asks to hear (Writable) once the queue is empty.
    virtual void WantWritable() = 0;
    // Ends the connection once what is queued has left (or at once when `now`). The transport
    // calls Ended afterwards, or the session needs no more of it.
    virtual void Finish(bool now) = 0;

   protected:
    ~Transport() = default;
  };

  enum class Role { kServer, kClient };
  enum class State { kConnecting, kOpen, kClosing, kClosed };

  static constexpr std::size_t kHighWater = 256 * 1024;
  static constexpr std::size_t kQueueLimit = 4 * 1024 * 1024;
  // How long a side that sent its close waits for the peer (its close, or any byte) before it
  // closes anyway.
  static constexpr std::chrono::seconds kCloseWait{5};

  TWebSocket(Role role, WebSocketOptions options);
  ~TWebSocket();
  TWebSocket(const TWebSocket&) = delete;
  TWebSocket& operator=(const TWebSocket&) = delete;

  // Sends a message. True: send on. False: wait for OnDrained before the next (this one is
  // queued all the same), or the connection is no longer open (State() says).
  bool SendText(std::string_view text);
  bool SendBinary(std::string_view data);
  // A ping (at most 125 bytes of payload); its pong reaches OnPong.
  bool Ping(std::string_view payload = {});
  // Starts the closing handshake with `code` (1000, or 3000-4999 for the program's own
  // meanings) and a reason of at most 123 bytes; OnClose follows when it is done.
  void Close(std::uint16_t code = websocket::close_code::kNormal, std::string_view reason = {});

  State GetState() const { return state_; }
  bool Open() const { return state_ == State::kOpen; }
  // Bytes sent that the peer has not taken yet.
  std::size_t BufferedAmount() const;
  // The subprotocol agreed ("" when none), and whether messages may go compressed.
  const std::string& Protocol() const { return protocol_; }
  bool Compressed() const { return deflater_ != nullptr; }

  // The connection is open: messages may go.
  std::function<void()> OnOpen;
  // A whole message: its bytes, and whether it is text (valid UTF-8) or binary.
  std::function<void(std::string_view data, bool text)> OnMessage;
  std::function<void(std::string_view payload)> OnPong;
  // Everything queued has left, after a send that said to wait.
  std::function<void()> OnDrained;
  // What went wrong, in words: the peer broke the protocol (this side then closes with the
  // code that says so), the peer stopped reading, the connection failed. OnClose follows.
  std::function<void(std::string_view error)> OnError;
  // The connection has ended, once and last: the code and reason of the closing handshake,
  // 1005 when the close frame carried no code, or 1006 when it ended without one.
  std::function<void(std::uint16_t code, std::string_view reason)> OnClose;

  // The connection's side of it.
  // The handshake is done: frames flow through `transport` from now on; OnOpen runs.
  void Attach(Transport& transport, std::optional<websocket::DeflateParams> deflate, std::string protocol);
  // Bytes that arrived.
  void Received(std::string_view bytes);
  // The queue has emptied, after WantWritable.
  void Writable();
  // The connection has ended (the peer closed it, it failed, or Finish was done); the transport
  // is not used again. `error`: why it failed, for OnError ("" for none).
  void Ended(std::string_view error = {});

 private:
  class Reader;

  bool SendMessage(websocket::Opcode opcode, std::string_view data);
  bool SendFrame(websocket::Opcode opcode, std::string_view payload, bool compressed = false);
  // After a send: false when the program should wait; cuts the connection off when too much
  // waits.
  bool CheckQueue();
  // A fault of the peer's or of this side's limits: sends a close with `code` and ends.
  void Fail(std::uint16_t code, std::string_view error);
  void Deliver();
  void PeerClosed(std::string_view payload);
  void Timer();
  void ArmTimer();
  void Report(std::uint16_t code, std::string_view reason);

  Role role_;
  WebSocketOptions options_;
  State state_ = State::kConnecting;
  Transport* transport_ = nullptr;
  std::unique_ptr<Reader> reader_;
  std::unique_ptr<websocket::MessageDeflater> deflater_;
  std::string protocol_;
  // The message being received.
  websocket::Opcode message_opcode_ = websocket::Opcode::kText;
  bool message_compressed_ = false;
  std::string message_;
  std::string inflated_;
  std::string frame_;  // scratch for the frame being sent
  std::string early_;  // frames sent before the handshake was done
  bool close_sent_ = false;
  bool drain_wanted_ = false;
  bool reported_ = false;  // OnClose has run
  std::uint16_t close_code_ = websocket::close_code::kAbnormal;
  std::string close_reason_;
  platform::Deadline::Clock::time_point last_heard_{};
  bool ping_out_ = false;  // a ping went out for the present silence
  platform::Deadline timer_;
};

}  // namespace quorvin::web
