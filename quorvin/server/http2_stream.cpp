#include "quorvin/server/http2_stream.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "quorvin/server/http2_session.h"

namespace quorvin::server {

Http2Stream::Http2Stream(Http2Session& session, ConnectionContext& context, std::int32_t id, std::string head,
                         bool chunked, bool head_request)
    : HttpConnection(context),
      session_(session),
      id_(id),
      answer_(head_request),
      in_(std::move(head)),
      chunked_in_(chunked),
      send_deadline_([this] { SendStalled(); }) {}

Http2Stream::~Http2Stream() = default;

void Http2Stream::Data(std::string_view bytes) {
  unconsumed_ += bytes.size();
  if (chunked_in_) {
    char size[24];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    in_.append(size, static_cast<std::size_t>(n));
    in_.append(bytes);
    in_.append("\r\n");
  } else {
    in_.append(bytes);
  }
  if (reading_) session_.Schedule(*this);
}

void Http2Stream::InputEnded() {
  input_ended_ = true;
  if (chunked_in_) in_.append("0\r\n\r\n");
  if (reading_) session_.Schedule(*this);
}

void Http2Stream::RefuseWith(int code) {
  reading_ = false;
  RefuseRequest(code);
}

std::size_t Http2Stream::DropInput() {
  in_.clear();
  in_at_ = 0;
  return std::exchange(unconsumed_, 0);
}

void Http2Stream::Run() {
  for (;;) {
    if (write_due_) {
      write_due_ = false;
      OnWrites();
      continue;
    }
    const std::size_t waiting = in_.size() - in_at_;
    if (!reading_ || waiting == 0) return;
    OnReads();
    if (in_.size() - in_at_ >= waiting) return;  // the logic took nothing
  }
}

int Http2Stream::ReadSome(char* into, int max) {
  const std::size_t waiting = in_.size() - in_at_;
  if (waiting == 0) return -1;  // never 0: the end of a request is in its framing
  const std::size_t n = std::min(waiting, static_cast<std::size_t>(max));
  std::memcpy(into, in_.data() + in_at_, n);
  in_at_ += n;
  if (in_at_ == in_.size()) {
    in_.clear();
    in_at_ = 0;
    // What the logic has read leaves the window free for more.
    if (unconsumed_ > 0) session_.Consume(id_, std::exchange(unconsumed_, 0));
  }
  return static_cast<int>(n);
}

void Http2Stream::WriteAll(std::string_view bytes) {
  if (closed_ || bytes.empty()) return;
  if (!answer_.Feed(bytes, *this)) {
    // The logic wrote something that is not an answer: the stream cannot carry it.
    closed_ = true;
    session_.Reset(id_, NGHTTP2_INTERNAL_ERROR);
  }
}

void Http2Stream::WriteStream(std::unique_ptr<platform::TStream> stream) {
  if (closed_ || !stream) return;
  // A file after its head is read by the library as the window allows, not copied here first.
  if (!file_ && answer_.HeadDone() && answer_.Remaining() > 0 &&
      dynamic_cast<platform::TFileStream*>(stream.get()) != nullptr) {
    file_ = std::move(stream);
    AnswerReady();
    return;
  }
  // Anything else (an action's answer in memory, head and all) is read through the framing.
  char piece[16 * 1024];
  for (std::int64_t n; !closed_ && (n = stream->Read(piece, sizeof piece)) > 0;) {
    WriteAll(std::string_view(piece, static_cast<std::size_t>(n)));
  }
}

void Http2Stream::WriteStreamThenClose(std::unique_ptr<platform::TStream> stream) {
  WriteStream(std::move(stream));
  CloseNow();
}

void Http2Stream::CloseNow() {
  if (closed_) return;
  closed_ = true;
  reading_ = false;
  if (!head_sent_) {
    // Ended without an answer (nothing can be said any more): the stream is reset.
    session_.Reset(id_, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  // The library hears that the body has ended, or broke off.
  AnswerReady();
}

void Http2Stream::AwaitWritable() {
  reading_ = false;
  if (QueuedBytes() == 0 && !file_) {
    write_due_ = true;
    session_.Schedule(*this);
  } else {
    wants_writable_ = true;
  }
}

void Http2Stream::AwaitReadable() {
  reading_ = true;
  write_due_ = false;
  wants_writable_ = false;
  if (in_at_ < in_.size()) session_.Schedule(*this);
}

std::string Http2Stream::LocalHostName() const {
  return session_.ServerName();
}

void Http2Stream::Head(int status, std::vector<h2::HeaderField>& fields) {
  const bool final = status >= 200;
  if (final) head_sent_ = true;
  session_.SubmitHead(id_, status, fields, final, final && !answer_.Complete(false));
}

void Http2Stream::Body(std::string_view bytes) {
  out_.append(bytes);
  AnswerReady();
}

void Http2Stream::AnswerReady() {
  if (deferred_) {
    deferred_ = false;
    session_.ResumeAnswer(id_);
  }
  if (send_limit_.count() > 0 && !send_deadline_.Pending()) send_deadline_.After(send_limit_);
}

long Http2Stream::ReadAnswer(std::uint8_t* into, std::size_t max, bool* eof) {
  std::size_t n = 0;
  if (out_at_ < out_.size()) {
    n = std::min(max, out_.size() - out_at_);
    std::memcpy(into, out_.data() + out_at_, n);
    out_at_ += n;
    if (out_at_ == out_.size()) {
      out_.clear();
      out_at_ = 0;
    }
  }
  if (n < max && file_ && out_.empty()) {
    const std::int64_t got = file_->Read(into + n, static_cast<std::int64_t>(max - n));
    if (got > 0) {
      n += static_cast<std::size_t>(got);
      answer_.CountBody(got);
    }
    // The file ends where its announced length does.
    if (got <= 0 || answer_.Complete(false)) file_.reset();
  }
  const bool empty = out_.empty() && !file_;
  if (n > 0) {
    if (empty) {
      send_deadline_.Cancel();
      if (wants_writable_) {
        // What waited has gone: the logic may write on.
        wants_writable_ = false;
        write_due_ = true;
        session_.Schedule(*this);
      }
    } else if (send_limit_.count() > 0) {
      send_deadline_.After(send_limit_);
    }
  }
  if (empty && answer_.Complete(closed_)) {
    send_deadline_.Cancel();
    *eof = true;
    answer_done_ = true;
    return static_cast<long>(n);
  }
  if (n > 0) return static_cast<long>(n);
  if (closed_) return -2;  // the answer ended before its framing did
  deferred_ = true;
  return -1;
}

void Http2Stream::SendStalled() {
  // The peer gave the stream no window for the whole send limit.
  closed_ = true;
  reading_ = false;
  file_.reset();
  session_.Reset(id_, NGHTTP2_CANCEL);
}

}  // namespace quorvin::server
