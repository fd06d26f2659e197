#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorvin/platform/core/deadline.h"
#include "quorvin/server/connection_context.h"
#include "quorvin/server/http2_exchange.h"

struct nghttp2_session;

namespace quorvin::server {

class Http2Stream;

// HTTP/2 on one server connection. The framing, HPACK and flow control are libnghttp2's; each
// stream is answered by an Http2Stream, the connection logic HTTP/1.1 connections use, so web
// actions, files and error pages answer alike on both. Nothing runs inside the library's
// callbacks but bookkeeping: streams run afterwards, from Pump, so that none is destroyed
// under its own feet and no frame is sent from inside the library.
class Http2Session {
 public:
  // The connection the session speaks over.
  class Transport {
   public:
    // Queues `bytes` for the peer.
    virtual void Output(std::string_view bytes) = 0;
    // The bytes queued that the peer has not taken.
    virtual std::size_t OutputQueued() const = 0;
    // Reads wait; OutputDrained follows once the queue has emptied.
    virtual void AwaitOutput() = 0;
    // Ends the connection once what is queued has left.
    virtual void EndConnection() = 0;
    // The name the Server header carries.
    virtual std::string ServerName() const = 0;
    // Whether the listener may ask the connection to give up its place (GoAway) when it needs
    // room or stops: so it may until it goes away, since GoAway lets the streams in flight
    // finish while it stops new ones.
    virtual void OfferPlace(bool offered) = 0;

   protected:
    ~Transport() = default;
  };

  // What the session keeps queued for the peer before it stops making frames (and reading).
  static constexpr std::size_t kOutputHighWater = 256 * 1024;
  // Streams one connection may have open at once.
  static constexpr std::uint32_t kMaxStreams = 128;
  // What a stream and the connection may send before they are read: a stream's request body
  // waits in memory up to its window.
  static constexpr std::int32_t kStreamWindow = 256 * 1024;
  static constexpr std::int32_t kConnectionWindow = 1024 * 1024;

  // `limits`: the connection's; `context`: the listener's, which outlives the session.
  Http2Session(Transport& transport, ConnectionContext& context, const ConnectionLimits& limits);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Bytes from the peer; the first call's begin with the connection preface.
  void Receive(std::string_view bytes);
  // The queue has emptied: frames go on.
  void OutputDrained();
  // The connection is going: nothing more goes to the transport.
  void Detach() { transport_ = nullptr; }
  // Ends the connection politely: GOAWAY, the streams open now finish (no new one is taken),
  // then the connection ends.
  void GoAway();

  // For the streams.
  // Runs `stream` at the next Pump (soon, when none is running).
  void Schedule(Http2Stream& stream);
  // The stream has answer bytes again, after the library found none.
  void ResumeAnswer(std::int32_t id);
  // Gives the peer back `n` bytes of window on stream `id` (its body was read).
  void Consume(std::int32_t id, std::size_t n);
  // Sends an answer head: informational (`final` false), or the final one, with a body to
  // follow or not.
  void SubmitHead(std::int32_t id, int status, const std::vector<h2::HeaderField>& fields, bool final, bool body);
  // Ends stream `id` with RST_STREAM.
  void Reset(std::int32_t id, std::uint32_t error);
  std::string ServerName() const;

 private:
  // A stream as the library announced it: its fields while the head arrives, then its
  // connection logic.
  struct Entry {
    h2::RequestFields fields;
    std::unique_ptr<Http2Stream> stream;
    std::size_t unconsumed = 0;  // body bytes received whose window has not been given back
    bool closed = false;         // the library has closed it
  };

  // A listener context for the streams: the listener's, but one exchange per "connection",
  // counted nowhere and never idle.
  class StreamContext final : public ConnectionContext {
   public:
    StreamContext(ConnectionContext& outer, const ConnectionLimits& limits);
    ConnectionLimits Limits() const override { return limits_; }
    std::shared_ptr<const FileOptions> Files() const override { return outer_.Files(); }
    const std::string& DefaultFile() const override { return outer_.DefaultFile(); }
    const std::string& RootPath() const override { return outer_.RootPath(); }
    web::TCustomWebDispatcher* Dispatcher() const override { return outer_.Dispatcher(); }
    void AddIdle(IdleConnection&) override {}
    void RemoveIdle(IdleConnection&) override {}
    void CountConnection(int) override {}
    std::int32_t LifetimeSeconds() const override { return 0; }

   private:
    ConnectionContext& outer_;
    ConnectionLimits limits_;
  };

  // The library's callbacks, with access to the session.
  struct Callbacks;

  Entry* Find(std::int32_t id);
  // The request's head is whole: its connection logic begins.
  void Begin(std::int32_t id, Entry& entry, bool ended);
  // Runs the scheduled streams, sends what the library has made, and lets go of closed streams,
  // until nothing is left to do.
  void Pump();
  // Moves frames to the transport while its queue is below the high water.
  void Flush();
  void Reap();
  void Expire();
  void Fail();

  Transport* transport_;
  StreamContext context_;
  ConnectionLimits limits_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, Entry> entries_;
  std::vector<std::int32_t> ready_;  // streams to run
  std::vector<std::int32_t> dead_;   // closed streams to let go of
  platform::Deadline soon_;          // a Pump at the loop's next turn
  platform::Deadline idle_;          // no stream open for the keep-alive time: the connection ends
  bool pumping_ = false;
  bool waiting_output_ = false;  // frames wait for the transport's queue to drain
  bool ended_ = false;           // the connection was told to end
  bool going_away_ = false;      // GOAWAY has been sent
  bool began_stream_ = false;    // a stream began since the last Pump
};

}  // namespace quorvin::server
