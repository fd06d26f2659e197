#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quorvin/platform/core/deadline.h"
#include "quorvin/platform/core/stream.h"
#include "quorvin/server/http2_exchange.h"
#include "quorvin/server/http_connection.h"

namespace quorvin::server {

class Http2Session;

// One HTTP/2 stream, answered by the connection logic of HttpConnection: the request goes in as
// an HTTP/1.1 head and body, the answer comes out as a head the session sends as HEADERS and
// body bytes the library takes as DATA when the stream's window lets it. The session runs it
// (Run) when it has something to do; nothing here sends frames itself.
class Http2Stream final : public HttpConnection, private h2::AnswerReader::Sink {
 public:
  // `head`: the request as an HTTP/1.1 head; `chunked`: the body comes as chunks.
  Http2Stream(Http2Session& session, ConnectionContext& context, std::int32_t id, std::string head, bool chunked,
              bool head_request);
  ~Http2Stream() override;

  std::int32_t Id() const { return id_; }
  // Body bytes of a DATA frame; the end of the request.
  void Data(std::string_view bytes);
  void InputEnded();
  // The request cannot be taken: answered with `code`.
  void RefuseWith(int code);
  // Whatever the stream was waiting for has come: reads, write readiness.
  void Run();
  // Takes the request's body bytes nobody will read: their window goes back.
  std::size_t DropInput();
  // For the library: answer bytes into `into`, at most `max`. The count, 0 with `*eof` at the
  // end, or -1 when nothing is ready (the session resumes the stream when there is), -2 when the
  // answer broke off and the stream must be reset.
  long ReadAnswer(std::uint8_t* into, std::size_t max, bool* eof);
  // The answer's last byte has gone.
  bool AnswerDone() const { return answer_done_; }

 protected:
  int ReadSome(char* into, int max) override;
  void WriteAll(std::string_view bytes) override;
  void WriteStreamThenClose(std::unique_ptr<platform::TStream> stream) override;
  void WriteStream(std::unique_ptr<platform::TStream> stream) override;
  void CloseNow() override;
  void AwaitWritable() override;
  void AwaitReadable() override;
  void LimitSend(std::chrono::seconds limit) override { send_limit_ = limit; }
  std::string LocalHostName() const override;
  std::size_t QueuedBytes() const override { return out_.size() - out_at_; }

 private:
  // h2::AnswerReader::Sink
  void Head(int status, std::vector<h2::HeaderField>& fields) override;
  void Body(std::string_view bytes) override;

  // The answer has bytes for the library again.
  void AnswerReady();
  void SendStalled();

  Http2Session& session_;
  std::int32_t id_;
  h2::AnswerReader answer_;
  std::string in_;  // the request as the reader takes it: its head, then its body
  std::size_t in_at_ = 0;
  std::size_t unconsumed_ = 0;  // body bytes read whose window has not been given back
  bool chunked_in_ = false;
  bool input_ended_ = false;
  std::string out_;  // answer body bytes the library has not taken
  std::size_t out_at_ = 0;
  std::unique_ptr<platform::TStream> file_;  // a file that follows out_
  std::chrono::seconds send_limit_{0};
  platform::Deadline send_deadline_;  // the peer took nothing of the answer for send_limit_
  bool reading_ = true;
  bool write_due_ = false;      // Run tells the logic it may write
  bool wants_writable_ = false;  // ... once what waits has been taken
  bool head_sent_ = false;
  bool closed_ = false;  // the logic has ended its side: nothing more comes
  bool deferred_ = false;  // the library waits for ReadyAnswer
  bool answer_done_ = false;
};

}  // namespace quorvin::server
