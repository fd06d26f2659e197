#include "quorvin/server/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>

#include "quorvin/server/http2_stream.h"

namespace quorvin::server {

namespace {

// nghttp2_nv points at the name and value; the library copies them on submission.
nghttp2_nv Field(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct Http2Session::Callbacks {
  static Http2Session& Of(void* self) { return *static_cast<Http2Session*>(self); }

  static int BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Session& s = Of(self);
    s.entries_.try_emplace(frame->hd.stream_id);
    s.idle_.Cancel();
    s.began_stream_ = true;
    return 0;
  }

  static int Header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                    const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* self) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Entry* entry = Of(self).Find(frame->hd.stream_id);
    // Fields after the head (trailers) are not taken: the body's framing has ended by then.
    if (entry == nullptr || entry->stream) return 0;
    entry->fields.Add(std::string_view(reinterpret_cast<const char*>(name), name_length),
                      std::string_view(reinterpret_cast<const char*>(value), value_length));
    return 0;
  }

  static int FrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    Http2Session& s = Of(self);
    Entry* entry = s.Find(frame->hd.stream_id);
    if (entry == nullptr) return 0;
    const bool ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !entry->stream) {
      s.Begin(frame->hd.stream_id, *entry, ended);
    } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && ended && entry->stream) {
      entry->stream->InputEnded();
    }
    return 0;
  }

  static int DataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t length, void* self) {
    Entry* entry = Of(self).Find(id);
    if (entry == nullptr || !entry->stream) {
      nghttp2_session_consume(session, id, length);
      return 0;
    }
    entry->stream->Data(std::string_view(reinterpret_cast<const char*>(data), length));
    return 0;
  }

  static int StreamClosed(nghttp2_session*, std::int32_t id, std::uint32_t, void* self) {
    Http2Session& s = Of(self);
    Entry* entry = s.Find(id);
    if (entry == nullptr || entry->closed) return 0;
    entry->closed = true;
    s.dead_.push_back(id);
    return 0;
  }

  static int FrameSent(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    // An answer that has ended while the request goes on: the rest of the request is not
    // wanted, and the stream closes.
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
        nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static ssize_t ReadAnswer(nghttp2_session*, std::int32_t, std::uint8_t* into, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Http2Stream*>(source->ptr);
    bool eof = false;
    const long n = stream->ReadAnswer(into, length, &eof);
    if (n == -1) return NGHTTP2_ERR_DEFERRED;
    if (n < 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    if (eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return n;
  }

  // Made once: the same for every session.
  static nghttp2_session_callbacks* Table() {
    static nghttp2_session_callbacks* const table = [] {
      nghttp2_session_callbacks* t = nullptr;
      nghttp2_session_callbacks_new(&t);
      nghttp2_session_callbacks_set_on_begin_headers_callback(t, BeginHeaders);
      nghttp2_session_callbacks_set_on_header_callback(t, Header);
      nghttp2_session_callbacks_set_on_frame_recv_callback(t, FrameReceived);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(t, DataChunk);
      nghttp2_session_callbacks_set_on_stream_close_callback(t, StreamClosed);
      nghttp2_session_callbacks_set_on_frame_send_callback(t, FrameSent);
      return t;
    }();
    return table;
  }

  static nghttp2_option* Options() {
    static nghttp2_option* const options = [] {
      nghttp2_option* o = nullptr;
      nghttp2_option_new(&o);
      // Window goes back as the streams' logic reads their bodies, not as frames arrive: a body
      // nobody reads stops its sender instead of growing in memory.
      nghttp2_option_set_no_auto_window_update(o, 1);
      // The floods of the public incidents: streams opened and reset at once (a burst of 1000,
      // then 33 a second), frames the peer makes us answer while it reads nothing (ACKs of
      // SETTINGS and PING: 1000 queued at most), long SETTINGS frames, header blocks cut into
      // many CONTINUATION frames.
      nghttp2_option_set_stream_reset_rate_limit(o, 1000, 33);
      nghttp2_option_set_max_outbound_ack(o, 1000);
      nghttp2_option_set_max_settings(o, 32);
      nghttp2_option_set_max_continuations(o, 8);
      return o;
    }();
    return options;
  }
};

Http2Session::StreamContext::StreamContext(ConnectionContext& outer, const ConnectionLimits& limits)
    : outer_(outer), limits_(limits) {
  // One exchange per stream: the logic frames its answer as HTTP/1.1 does on a kept connection
  // (a length or chunks, HEAD answers without a body), and never waits for a next request.
  limits_.keep_alive = true;
  limits_.keep_alive_requests = 1;
  limits_.http2 = false;
}

Http2Session::Http2Session(Transport& transport, ConnectionContext& context, const ConnectionLimits& limits)
    : transport_(&transport),
      context_(context, limits),
      limits_(limits),
      soon_([this] { Pump(); }),
      idle_([this] { Expire(); }) {
  nghttp2_session_server_new2(&session_, Callbacks::Table(), this, Callbacks::Options());
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBytes)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (limits_.keep_alive_seconds > 0) idle_.After(std::chrono::seconds(limits_.keep_alive_seconds));
}

Http2Session::~Http2Session() {
  transport_ = nullptr;
  // The streams go first: their programs hear that their answers will not arrive.
  entries_.clear();
  nghttp2_session_del(session_);
}

Http2Session::Entry* Http2Session::Find(std::int32_t id) {
  const auto at = entries_.find(id);
  return at == entries_.end() ? nullptr : &at->second;
}

void Http2Session::Receive(std::string_view bytes) {
  if (ended_) return;
  const ssize_t used =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (used < 0) return Fail();
  Pump();
}

void Http2Session::OutputDrained() {
  waiting_output_ = false;
  Pump();
}

void Http2Session::Begin(std::int32_t id, Entry& entry, bool ended) {
  const bool head_request = entry.fields.Method() == "HEAD";
  const bool oversize = entry.fields.Oversize();
  std::string head = entry.fields.Head(!ended);
  entry.stream = std::make_unique<Http2Stream>(*this, context_, id, std::move(head), entry.fields.Chunked(),
                                               head_request);
  entry.fields = {};
  nghttp2_session_set_stream_user_data(session_, id, entry.stream.get());
  if (oversize) {
    // As an HTTP/1.1 head beyond the reader's bounds is answered.
    entry.stream->RefuseWith(400);
  } else if (ended) {
    entry.stream->InputEnded();
  }
  Schedule(*entry.stream);
}

void Http2Session::Schedule(Http2Stream& stream) {
  ready_.push_back(stream.Id());
  if (!pumping_ && !soon_.Pending()) soon_.After(std::chrono::nanoseconds(0));
}

void Http2Session::ResumeAnswer(std::int32_t id) {
  nghttp2_session_resume_data(session_, id);
  if (!pumping_ && !soon_.Pending()) soon_.After(std::chrono::nanoseconds(0));
}

void Http2Session::Consume(std::int32_t id, std::size_t n) {
  nghttp2_session_consume(session_, id, n);
  if (!pumping_ && !soon_.Pending()) soon_.After(std::chrono::nanoseconds(0));
}

void Http2Session::SubmitHead(std::int32_t id, int status, const std::vector<h2::HeaderField>& fields, bool final,
                              bool body) {
  char digits[4];
  const int n = std::snprintf(digits, sizeof digits, "%d", status);
  // The library copies the fields as they are submitted: one array serves every head.
  thread_local std::vector<nghttp2_nv> nva;
  nva.clear();
  nva.push_back(Field(":status", std::string_view(digits, static_cast<std::size_t>(n))));
  for (const h2::HeaderField& f : fields) nva.push_back(Field(f.name, f.value));
  if (!final) {
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, id, nullptr, nva.data(), nva.size(), nullptr);
  } else {
    nghttp2_data_provider provider{};
    provider.source.ptr = nghttp2_session_get_stream_user_data(session_, id);
    provider.read_callback = Callbacks::ReadAnswer;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(),
                            body && provider.source.ptr != nullptr ? &provider : nullptr);
  }
  if (!pumping_ && !soon_.Pending()) soon_.After(std::chrono::nanoseconds(0));
}

void Http2Session::Reset(std::int32_t id, std::uint32_t error) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, error);
  if (!pumping_ && !soon_.Pending()) soon_.After(std::chrono::nanoseconds(0));
}

std::string Http2Session::ServerName() const {
  return transport_ != nullptr ? transport_->ServerName() : std::string();
}

void Http2Session::Pump() {
  if (pumping_ || session_ == nullptr) return;
  pumping_ = true;
  soon_.Cancel();
  for (int round = 0; round < 64; ++round) {
    // Streams run in the order they asked; one that asks again runs in the next round.
    std::vector<std::int32_t> run;
    run.swap(ready_);
    for (const std::int32_t id : run) {
      Entry* entry = Find(id);
      if (entry != nullptr && entry->stream && !entry->closed) entry->stream->Run();
    }
    Flush();
    Reap();
    if (ready_.empty() && dead_.empty()) break;
  }
  pumping_ = false;
  // Work left after the rounds (a stream that keeps asking) waits for the loop's next turn, so
  // that the sockets are served meanwhile.
  if (!ready_.empty() || !dead_.empty()) soon_.After(std::chrono::nanoseconds(0));
  if (transport_ == nullptr || ended_) return;
  // A connection that took a stream goes to the end of the listener's list: the places of
  // connections that wait for nothing are given up before its.
  if (began_stream_ && !going_away_) transport_->OfferPlace(false);
  began_stream_ = false;
  transport_->OfferPlace(!going_away_);
  if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
    ended_ = true;
    transport_->EndConnection();
  }
}

void Http2Session::Flush() {
  if (transport_ == nullptr || waiting_output_) return;
  // Frames are gathered into one write, up to what the transport may hold, in a buffer all the
  // connections share: an idle connection holds none.
  thread_local std::string out_;
  out_.clear();
  for (;;) {
    const std::size_t queued = transport_->OutputQueued();
    if (queued + out_.size() >= kOutputHighWater) {
      waiting_output_ = true;
      break;
    }
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      out_.clear();
      return Fail();
    }
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    if (out_.size() >= 64 * 1024) {
      transport_->Output(out_);
      out_.clear();
    }
  }
  if (!out_.empty()) {
    transport_->Output(out_);
    out_.clear();
  }
  if (waiting_output_) transport_->AwaitOutput();
}

void Http2Session::Reap() {
  std::vector<std::int32_t> dead;
  dead.swap(dead_);
  for (const std::int32_t id : dead) {
    const auto at = entries_.find(id);
    if (at == entries_.end()) continue;
    // Body bytes nobody read still count against the connection's window.
    if (at->second.stream) {
      const std::size_t unread = at->second.stream->DropInput();
      if (unread > 0) nghttp2_session_consume_connection(session_, unread);
    }
    // Destroyed outside the library's calls: the program may hear that its answer is gone.
    entries_.erase(at);
  }
  if (entries_.empty() && limits_.keep_alive_seconds > 0 && !idle_.Pending()) {
    idle_.After(std::chrono::seconds(limits_.keep_alive_seconds));
  }
}

void Http2Session::Expire() {
  // Idle for the keep-alive time: GOAWAY, then the connection ends once it has gone.
  if (entries_.empty()) GoAway();
}

void Http2Session::GoAway() {
  if (going_away_ || ended_) return;
  going_away_ = true;
  // The streams the peer has opened are still answered; no new one is taken, and the library
  // ends the connection when the last has closed.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  Pump();
}

void Http2Session::Fail() {
  // The library has queued its GOAWAY where it could; it goes out, then the connection ends.
  ended_ = true;
  if (transport_ == nullptr) return;
  const std::uint8_t* data = nullptr;
  for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
    transport_->Output(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
  }
  transport_->EndConnection();
}

}  // namespace quorvin::server
