#include "quorvin/server/http2_exchange.h"

#include <algorithm>
#include <charconv>

#include "quorvin/platform/core/text.h"
#include "quorvin/server/request_reader.h"

namespace quorvin::server::h2 {

using platform::SameText;

namespace {

// The longest answer head the reader gathers; the connection logic writes far less.
constexpr std::size_t kMaxAnswerHead = 256 * 1024;
// A chunk-size line or a trailer line.
constexpr std::size_t kMaxChunkLine = 4096;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Fields that say how one HTTP/1.1 connection carries the answer; HTTP/2 forbids them.
bool ConnectionSpecific(std::string_view name) {
  for (const std::string_view n : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (name == n) return true;
  }
  return false;
}

// Takes a line up to CRLF out of `bytes` into `line`; true once the line is whole (without its
// CRLF), false when more is needed. `broken` when the line passes `max`.
bool TakeLine(std::string_view& bytes, std::string& line, std::size_t max, bool& broken) {
  const auto lf = bytes.find('\n');
  const std::size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
  line.append(bytes.substr(0, take));
  bytes.remove_prefix(take);
  if (line.size() > max) {
    broken = true;
    return false;
  }
  if (lf == std::string_view::npos) return false;
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

void RequestFields::Add(std::string_view name, std::string_view value) {
  if (oversize_) return;
  bytes_ += name.size() + value.size() + 4;
  const bool pseudo = !name.empty() && name.front() == ':';
  const bool crumb = name == "cookie";
  if (!pseudo && !crumb) ++lines_;
  if (bytes_ > kMaxHeaderBytes || lines_ > kMaxHeaderLines) {
    oversize_ = true;
    return;
  }
  if (pseudo) {
    if (name == ":method") {
      method_ = value;
    } else if (name == ":path") {
      path_ = value;
    } else if (name == ":authority") {
      authority_ = value;
    }
    return;  // :scheme says what the connection is; the reader knows no other
  }
  if (crumb) {
    // A cookie may come in crumbs, to compress better; an HTTP/1.1 reader expects one field.
    if (!cookie_.empty()) cookie_ += "; ";
    cookie_ += value;
    return;
  }
  if (name == "host") has_host_ = true;
  if (name == "content-length") has_length_ = true;
  fields_.append(name);
  fields_.append(": ");
  fields_.append(value);
  fields_.append("\r\n");
}

std::string RequestFields::Head(bool body_follows) {
  std::string head;
  head.reserve(method_.size() + path_.size() + authority_.size() + fields_.size() + cookie_.size() + 64);
  head.append(method_);
  head.push_back(' ');
  // CONNECT names its target in :authority alone.
  head.append(path_.empty() ? authority_ : path_);
  head.append(" HTTP/1.1\r\n");
  if (!has_host_ && !authority_.empty()) {
    head.append("host: ");
    head.append(authority_);
    head.append("\r\n");
  }
  head.append(fields_);
  if (!cookie_.empty()) {
    head.append("cookie: ");
    head.append(cookie_);
    head.append("\r\n");
  }
  chunked_ = body_follows && !has_length_;
  if (chunked_) head.append("transfer-encoding: chunked\r\n");
  head.append("\r\n");
  return head;
}

bool AnswerReader::Feed(std::string_view bytes, Sink& sink) {
  bool broken = false;
  while (!bytes.empty() || state_ == State::kHead) {
    switch (state_) {
      case State::kHead: {
        if (bytes.empty()) return true;
        // The head ends at its blank line; the search starts where the last one stopped.
        const std::size_t from = line_.size() < 3 ? 0 : line_.size() - 3;
        line_.append(bytes);
        const auto end = line_.find("\r\n\r\n", from);
        if (end == std::string::npos) {
          if (line_.size() > kMaxAnswerHead) state_ = State::kBroken;
          if (state_ == State::kBroken) return false;
          return true;
        }
        // What follows the head is the body's (or the next head's).
        const std::size_t used = bytes.size() - (line_.size() - (end + 4));
        bytes.remove_prefix(used);
        line_.resize(end + 4);
        if (!ReadHead(sink)) {
          state_ = State::kBroken;
          return false;
        }
        line_.clear();
        break;
      }
      case State::kBody: {
        std::string_view take = bytes;
        if (mode_ == Mode::kLength) take = bytes.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(bytes.size()))));
        bytes.remove_prefix(take.size());
        if (!take.empty()) sink.Body(take);
        if (mode_ == Mode::kLength) {
          remaining_ -= static_cast<std::int64_t>(take.size());
          if (remaining_ <= 0) state_ = State::kDone;
        }
        break;
      }
      case State::kChunkSize: {
        if (!TakeLine(bytes, line_, kMaxChunkLine, broken)) {
          if (broken) state_ = State::kBroken;
          return !broken;
        }
        const std::string_view size = TrimSpace(std::string_view(line_).substr(0, line_.find(';')));
        std::uint64_t n = 0;
        const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
        line_.clear();
        if (size.empty() || error != std::errc() || end != size.data() + size.size() || n > (1ULL << 62)) {
          state_ = State::kBroken;
          return false;
        }
        remaining_ = static_cast<std::int64_t>(n);
        state_ = n == 0 ? State::kTrailers : State::kChunkData;
        break;
      }
      case State::kChunkData: {
        const std::string_view take = bytes.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(bytes.size()))));
        bytes.remove_prefix(take.size());
        sink.Body(take);
        remaining_ -= static_cast<std::int64_t>(take.size());
        if (remaining_ == 0) state_ = State::kChunkEnd;
        break;
      }
      case State::kChunkEnd:
        if (!TakeLine(bytes, line_, 2, broken)) {
          if (broken) state_ = State::kBroken;
          return !broken;
        }
        if (!line_.empty()) {
          state_ = State::kBroken;
          return false;
        }
        state_ = State::kChunkSize;
        break;
      case State::kTrailers:
        if (!TakeLine(bytes, line_, kMaxChunkLine, broken)) {
          if (broken) state_ = State::kBroken;
          return !broken;
        }
        // Trailer fields are not carried on: the connection logic writes none.
        if (line_.empty()) state_ = State::kDone;
        line_.clear();
        break;
      case State::kDone:
        return true;  // bytes after a whole answer (a HEAD answer's page) go nowhere
      case State::kBroken:
        return false;
    }
  }
  return true;
}

bool AnswerReader::ReadHead(Sink& sink) {
  // Names are lowered where they stand: the fields are views into the head.
  std::string_view head(line_);
  const auto first_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, first_end);
  // "HTTP/1.x NNN reason"
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ') return false;
  int status = 0;
  const auto [end, error] = std::from_chars(status_line.data() + 9, status_line.data() + 12, status);
  if (error != std::errc() || end != status_line.data() + 12 || status < 100 || status > 999) return false;
  if (status == 101) return false;  // no protocol switch happens on a stream
  std::vector<HeaderField> fields;
  fields.reserve(12);
  bool chunked = false;
  std::int64_t length = -1;
  head.remove_prefix(first_end + 2);
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    char* const at = line_.data() + (line.data() - line_.data());
    for (std::size_t i = 0; i < colon; ++i) at[i] = platform::AsciiLower(at[i]);
    const std::string_view name(at, colon);
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (name == "transfer-encoding") chunked = SameText(value, "chunked");
    if (name == "content-length") {
      std::int64_t n = -1;
      const auto [e, err] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (err != std::errc() || e != value.data() + value.size() || n < 0) return false;
      length = n;
    }
    if (ConnectionSpecific(name)) continue;
    fields.push_back({name, value});
  }
  // A 1xx or 204 answer has no body and may not say a length (HTTP/2 peers refuse it); a
  // chunked one says its length by its chunks.
  if (chunked || status < 200 || status == 204) {
    std::erase_if(fields, [](const HeaderField& f) { return f.name == "content-length"; });
  }
  if (status < 200) {
    sink.Head(status, fields);
    return true;  // the final head follows
  }
  bodiless_ = head_request_ || status == 204 || status == 304;
  if (bodiless_) {
    state_ = State::kDone;
  } else if (chunked) {
    mode_ = Mode::kChunked;
    state_ = State::kChunkSize;
  } else if (length >= 0) {
    mode_ = Mode::kLength;
    remaining_ = length;
    state_ = length == 0 ? State::kDone : State::kBody;
  } else {
    mode_ = Mode::kToClose;
    state_ = State::kBody;
  }
  sink.Head(status, fields);
  return true;
}

void AnswerReader::CountBody(std::int64_t n) {
  if (state_ != State::kBody || mode_ != Mode::kLength) return;
  remaining_ -= n;
  if (remaining_ <= 0) state_ = State::kDone;
}

bool AnswerReader::Complete(bool closed) const {
  return state_ == State::kDone || (closed && state_ == State::kBody && mode_ == Mode::kToClose);
}

}  // namespace quorvin::server::h2
