#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// An HTTP/2 stream is answered by the same connection logic as an HTTP/1.1 connection: its
// request goes in as an HTTP/1.1 head (and body), and the HTTP/1.1 answer that logic writes is
// read back into a status, header fields and body bytes for the stream. These two translations
// are pure: bytes in, bytes or fields out.
namespace quorvin::server::h2 {

// A field of an answer's head: views into the reader's copy of the head, valid during the
// Sink's Head call.
struct HeaderField {
  std::string_view name;  // lower case, as HTTP/2 carries names
  std::string_view value;
};

// A request's fields as the HEADERS frames bring them (the library has checked their syntax and
// the pseudo-fields' rules), gathered into the HTTP/1.1 head the connection logic reads.
class RequestFields {
 public:
  // Takes one field. Past the bounds of an HTTP/1.1 head (its lines and bytes) the rest is
  // dropped and Oversize says so: the request is refused, not held.
  void Add(std::string_view name, std::string_view value);
  bool Oversize() const { return oversize_; }
  const std::string& Method() const { return method_; }

  // The head: the request line from :method and :path, Host from :authority when no host field
  // came, the fields (the crumbs of a cookie joined again into one field), and how the body is
  // framed: the content-length sent, else chunks when `body_follows`.
  std::string Head(bool body_follows);
  // Whether the body goes to the reader as chunks (no content-length came with a body).
  bool Chunked() const { return chunked_; }

 private:
  std::string method_;
  std::string path_;
  std::string authority_;
  std::string fields_;  // "name: value\r\n" for each regular field
  std::string cookie_;
  std::size_t bytes_ = 0;
  int lines_ = 0;
  bool has_host_ = false;
  bool has_length_ = false;
  bool chunked_ = false;
  bool oversize_ = false;
};

// Reads an HTTP/1.1 answer as the connection logic writes it: heads (informational ones
// first, then the final one) and the body, unframed from its Content-Length, its chunks, or the
// end of the connection.
class AnswerReader {
 public:
  class Sink {
   public:
    // A head: its status and its fields, without those that belong to one HTTP/1.1 connection
    // (Connection, Keep-Alive, Transfer-Encoding, Upgrade, Proxy-Connection). The fields are
    // gone when Head returns.
    virtual void Head(int status, std::vector<HeaderField>& fields) = 0;
    virtual void Body(std::string_view bytes) = 0;

   protected:
    ~Sink() = default;
  };

  // `head_request`: the answer to HEAD, whole with its head whatever it announces.
  explicit AnswerReader(bool head_request) : head_request_(head_request) {}

  // Reads `bytes`. False: the answer cannot be read (a broken head or chunk); nothing more is.
  bool Feed(std::string_view bytes, Sink& sink);
  // Body bytes that arrive outside the framing (a file after its head): counted toward the
  // announced length.
  void CountBody(std::int64_t n);
  // The final head has been read.
  bool HeadDone() const { return state_ != State::kHead; }
  // The final head has been read and has no body: the answer is whole with it.
  bool Bodiless() const { return bodiless_; }
  // The answer is whole: its framing has ended, or it ends with the connection, which `closed`
  // says has come.
  bool Complete(bool closed) const;
  // Body bytes still announced (Content-Length framing), else -1.
  std::int64_t Remaining() const { return mode_ == Mode::kLength ? remaining_ : -1; }

 private:
  enum class State { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailers, kDone, kBroken };
  enum class Mode { kNone, kLength, kChunked, kToClose };

  bool ReadHead(Sink& sink);

  bool head_request_;
  State state_ = State::kHead;
  Mode mode_ = Mode::kNone;
  bool bodiless_ = false;
  std::int64_t remaining_ = 0;  // of the body (kLength) or of the chunk (kChunkData)
  std::string line_;            // a head, a chunk-size line or a trailer line being gathered
};

}  // namespace quorvin::server::h2
