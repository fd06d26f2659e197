// quorvin-fetch: fetches one URL over HTTP/1.0 (http:// or https://) with the Quorvin client
// component and writes the body to standard output or a file; or talks to a WebSocket (ws://,
// wss://): lines of standard input go out as messages, and messages received come out as lines.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/epoll.h>

#include "quorvin/client/fetch.h"
#include "quorvin/client/websocket_client.h"
#include "quorvin/platform/core/deadline.h"
#include "quorvin/platform/core/text.h"
#include "quorvin/platform/net/application.h"
#include "quorvin/platform/net/reactor.h"

namespace {

using namespace quorvin;

// Printed to stderr after any usage error, which exits with 2, and to stdout for -h or --help,
// which exits with 0.
constexpr const char* kUsage =
    "usage: quorvin-fetch [-X METHOD] [-H 'Name: value']... [-d DATA | --data-file FILE | -T FILE]\n"
    "                     [--protocol-version V] [-i] [-o FILE] [--progress]\n"
    "                     [--binding scktcomp|dwinsock] [--max-time SECONDS] [--connect-timeout SECONDS]\n"
    "                     [-L [--max-redirs N]]\n"
    "                     [--cacert FILE] [-k | --insecure] [--websocket-deflate] URL\n"
    "--data-file - and -T - read the body from standard input.\n"
    "A ws:// or wss:// URL opens a WebSocket: each line of standard input goes out as a text\n"
    "message (binary when it is not UTF-8), each message received is written as a line; at the\n"
    "end of the input the connection closes (code 1000). -H, --connect-timeout, --max-time,\n"
    "--cacert and -k apply; --websocket-deflate offers permessage-deflate.\n";

// Command-line settings as Parse leaves them. Optional fields stay empty when the option was
// absent, which later code uses to tell unset from set; for example, -T uses PUT only when -X was
// not given.
struct Options {
  std::optional<std::string> method;  // GET, or POST when a body is given
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> data;
  std::optional<std::string> data_file;
  bool upload = false;  // -T: the file goes with PUT
  std::optional<std::string> protocol_version;
  bool include = false;
  std::optional<std::string> output;
  bool progress = false;
  std::string binding = "scktcomp";
  int timeout = 30;          // the whole fetch (--max-time, or --timeout)
  bool timeout_given = false;  // a WebSocket has no limit unless one is given
  bool websocket_deflate = false;
  int connect_timeout = 0;   // 0: only the whole fetch's limit
  bool follow = false;       // -L
  // Used only with -L; otherwise main passes 0 to Fetch.
  int max_redirects = 10;
  std::optional<std::string> cacert;  // trusted CAs for https, in place of the system's
  bool insecure = false;              // https without checking the certificate
  std::string url;
};

// Exit status 2 marks a bad command line, the same status as main's unreadable CA file.
[[noreturn]] void Usage(const std::string& message) {
  std::fprintf(stderr, "quorvin-fetch: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

// The default status is 1. Callers pass 2 for a bad URL or CA file and 3 for a timeout.
[[noreturn]] void Fail(const std::string& message, int code = 1) {
  std::fprintf(stderr, "quorvin-fetch: %s\n", message.c_str());
  std::exit(code);
}

Options Parse(int argc, char** argv) {
  Options o;
  // Options and the URL may come in any order; a second non-option argument is refused.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Consumes the next argument as this option's value and advances i past it. At the end of argv
    // it exits through Usage.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "-X") {
      o.method = value();
    } else if (arg == "-H") {
      const std::string h = value();
      const auto colon = h.find(':');
      // The name is everything before the first colon and must not be empty, and the value is
      // trimmed. For example, "Accept:  text/html " gives ("Accept", "text/html"), while "x" and
      // ":x" are refused.
      if (colon == std::string::npos || colon == 0) Usage("-H takes 'Name: value'");
      o.headers.emplace_back(h.substr(0, colon), std::string(platform::Trim(std::string_view(h).substr(colon + 1))));
    } else if (arg == "-d") {
      o.data = value();
    } else if (arg == "--data-file") {
      o.data_file = value();
    } else if (arg == "-T" || arg == "--upload-file") {
      // As curl does: the file is PUT, unless -X says otherwise.
      o.data_file = value();
      o.upload = true;
    } else if (arg == "--protocol-version") {
      o.protocol_version = value();
    } else if (arg == "-i") {
      o.include = true;
    } else if (arg == "-o") {
      o.output = value();
    } else if (arg == "--progress") {
      o.progress = true;
    } else if (arg == "--binding") {
      o.binding = value();
    } else if (arg == "--timeout" || arg == "--max-time") {
      const auto t = platform::ParseDecimal32(value());
      // Both spellings set the same limit and mark it given; the WebSocket path uses that mark to
      // decide whether there is a limit at all.
      if (!t || *t < 1 || *t > 86400) Usage(std::string(arg) + " takes whole seconds from 1 to 86400");
      o.timeout = *t;
      o.timeout_given = true;
    } else if (arg == "--connect-timeout") {
      const auto t = platform::ParseDecimal32(value());
      if (!t || *t < 1 || *t > 86400) Usage("--connect-timeout takes whole seconds from 1 to 86400");
      o.connect_timeout = *t;
    } else if (arg == "-L" || arg == "--location") {
      o.follow = true;
    } else if (arg == "--max-redirs") {
      const auto n = platform::ParseDecimal32(value());
      if (!n || *n < 0 || *n > 1000) Usage("--max-redirs takes a number from 0 to 1000");
      o.max_redirects = *n;
    } else if (arg == "--cacert") {
      o.cacert = value();
    } else if (arg == "-k" || arg == "--insecure") {
      o.insecure = true;
    } else if (arg == "--websocket-deflate") {
      o.websocket_deflate = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (!arg.empty() && arg[0] == '-') {
      Usage("unknown option " + std::string(arg));
    } else if (o.url.empty()) {
      o.url = std::string(arg);
    } else {
      Usage("only one URL");
    }
  }
  // Checks that need the whole command line run after the loop, so option order does not matter.
  if (o.url.empty()) Usage("no URL");
  if (o.data && o.data_file) Usage("-d excludes --data-file and -T");
  if (o.binding != "scktcomp" && o.binding != "dwinsock") Usage("--binding is scktcomp or dwinsock");
  return o;
}

// A one-line progress bar on standard error: bytes, total, percent and rate.
class ProgressBar {
 public:
  explicit ProgressBar(const char* what = "") : what_(what) {}
  // Redraws in place with \r at most every 100 ms, but the update where received equals total is
  // always drawn so the final figures show. A negative total means the size is unknown, and only
  // bytes and rate appear.
  void Show(std::int64_t received, std::int64_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (received != total && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // Guards the division on the very first update, when no time has passed yet.
    const double rate = seconds > 0 ? static_cast<double>(received) / seconds : 0;
    if (total >= 0) {
      // For example, 512 of 2048 bytes gives 25, and a total of 0 shows 100.
      const int percent = total > 0 ? static_cast<int>(received * 100 / total) : 100;
      std::fprintf(stderr, "\r%s%12lld / %lld bytes %3d%% %9.1f KiB/s", what_, static_cast<long long>(received),
                   static_cast<long long>(total), percent, rate / 1024);
    } else {
      std::fprintf(stderr, "\r%s%12lld bytes %9.1f KiB/s", what_, static_cast<long long>(received), rate / 1024);
    }
    shown_ = true;
  }
  // Ends the line only if a bar was drawn, then resets. Repeated calls, as the download callback
  // makes for each update, therefore print at most one newline per drawn bar.
  void End() {
    if (shown_) std::fputc('\n', stderr);
    shown_ = false;
  }

 private:
  const char* what_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_{};
  bool shown_ = false;
};

// A short write exits through Fail with status 1; an empty buffer is not written at all.
void WriteAll(std::FILE* out, const char* data, std::size_t size) {
  if (size > 0 && std::fwrite(data, 1, size, out) != size) Fail("cannot write the body");
}


bool IsWebSocketUrl(std::string_view url) { return url.substr(0, 5) == "ws://" || url.substr(0, 6) == "wss://"; }

// Standard input, line by line, as WebSocket messages. Input the loop can watch (a terminal, a
// pipe, a socket) is read as it comes; a regular file, which is always ready, a block per turn
// of the loop. Reading waits while messages wait for the server.
class LineSender final : public net::ReadyWatcher {
 public:
  // OnDrained resumes reading that a Send returning false had paused.
  explicit LineSender(std::shared_ptr<web::TWebSocket> socket) : socket_(std::move(socket)) {
    socket_->OnDrained = [this] { Resume(); };
  }
  // Unregisters stdin so the reactor keeps no pointer to this object after it is gone.
  ~LineSender() {
    if (watched_) net::Reactor::Instance().Forget(STDIN_FILENO, this, true);
  }

  // Watch fails for input epoll cannot poll, such as a regular file. Reading is then driven by a
  // zero-delay timer, one block per turn of the loop.
  void Start() {
    watched_ = net::Reactor::Instance().Watch(STDIN_FILENO, this, EPOLLIN);
    if (!watched_) next_block_.After(std::chrono::nanoseconds(0));
  }
  bool Ended() const { return ended_; }

  void Ready(std::uint32_t) override { ReadBlock(); }

 private:
  // Reads up to 64 KiB, sends each complete line, and keeps the unterminated rest in pending_ for
  // the next read.
  void ReadBlock() {
    char block[64 * 1024];
    const ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
    // An empty non-blocking read or an interrupted read is not an end of input.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // End of input, or a read error, ends the session.
    if (n <= 0) return End();
    pending_.append(block, static_cast<std::size_t>(n));
    bool go_on = true;
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending_.data() + start, nl - start);
      // Strips a CR before the LF, so CRLF input sends the same messages as LF input.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Send is on the left so every line is still sent after one returns false; go_on records
      // whether any of them asked to stop.
      go_on = Send(line) && go_on;
    }
    // Drops the sent lines and keeps only the unterminated tail. For example, "a\nb\nc" sends "a"
    // and "b" and keeps "c".
    pending_.erase(0, start);
    if (!go_on) return Pause();
    // In timer mode the next block is scheduled only here, so a pause stops reading just by not
    // rescheduling.
    if (!watched_) next_block_.After(std::chrono::nanoseconds(0));
  }

  bool Send(std::string_view line) {
    web::websocket::Utf8Validator utf8;
    // A line is text only when it is valid UTF-8 with no sequence cut off at its end; otherwise it
    // goes as binary, byte for byte.
    const bool text = utf8.Feed(line) && utf8.Complete();
    return text ? socket_->SendText(line) : socket_->SendBinary(line);
  }

  void Pause() {
    paused_ = true;
    // An empty event mask stops the reactor from reporting stdin until Resume restores EPOLLIN.
    if (watched_) net::Reactor::Instance().Change(STDIN_FILENO, this, 0);
  }

  // Ignored unless paused and not yet ended, so a drain after the end does not restart reading.
  void Resume() {
    if (!paused_ || ended_) return;
    paused_ = false;
    if (watched_) {
      net::Reactor::Instance().Change(STDIN_FILENO, this, EPOLLIN);
    } else {
      next_block_.After(std::chrono::nanoseconds(0));
    }
  }

  // Runs once. The unterminated last line goes out as a message, stdin stops being watched, and
  // then the socket closes normally.
  void End() {
    if (ended_) return;
    ended_ = true;
    if (!pending_.empty()) Send(pending_);
    if (watched_) {
      net::Reactor::Instance().Forget(STDIN_FILENO, this, true);
      watched_ = false;
    }
    // The close goes after every message queued before it.
    socket_->Close(web::websocket::close_code::kNormal);
  }

  std::shared_ptr<web::TWebSocket> socket_;
  std::string pending_;  // a line not yet ended
  bool watched_ = false;
  bool paused_ = false;
  bool ended_ = false;
  // Declared last, so it is built after the fields its callback reads.
  platform::Deadline next_block_{[this] { ReadBlock(); }};
};

// Returns 0 on a normal close; every other outcome exits through Fail or Usage.
int RunWebSocket(const Options& o) {
  if (o.binding != "scktcomp") Usage("a WebSocket goes over the scktcomp binding only");
  // Options that only mean something for an HTTP request are refused rather than silently ignored.
  if (o.data || o.data_file || o.method || o.output) Usage("-X, -d, --data-file, -T and -o are for HTTP URLs");
  client::WebSocketClientOptions options;
  options.headers = o.headers;
  options.deflate = o.websocket_deflate;
  options.verify = !o.insecure;
  if (o.cacert) options.ca_file = *o.cacert;
  // Uses --connect-timeout when given and the overall limit otherwise, so with no options the
  // connect limit is 30 s.
  options.connect_timeout = std::chrono::seconds(o.connect_timeout > 0 ? o.connect_timeout : o.timeout);
  options.idle_timeout = std::chrono::seconds(0);  // a quiet server is not a failure here
  // What the callbacks touch is made before the client, so that it outlives it.
  bool closed = false;
  int code = 0;
  std::string error;
  client::WebSocketClient client;
  std::shared_ptr<web::TWebSocket> socket;
  try {
    // A URL that Connect rejects with invalid_argument is a usage error and exits with 2.
    socket = client.Connect(o.url, options);
  } catch (const std::invalid_argument& e) {
    Usage(e.what());
  }
  LineSender lines(socket);
  // Standard input is read only once OnOpen fires.
  socket->OnOpen = [&lines] { lines.Start(); };
  // Each message, text or binary, is written as its bytes plus a newline and flushed at once. A
  // message that contains newlines spans several output lines.
  socket->OnMessage = [](std::string_view data, bool) {
    WriteAll(stdout, data.data(), data.size());
    WriteAll(stdout, "\n", 1);
    std::fflush(stdout);
  };
  // Kept so the close handler can report the underlying error rather than only a close code.
  socket->OnError = [&error](std::string_view what) { error = std::string(what); };
  socket->OnClose = [&](std::uint16_t close_code, std::string_view reason) {
    closed = true;
    // Closed as agreed at the input's end, or by the server for its own good reasons.
    const bool normal = close_code == web::websocket::close_code::kNormal ||
                        close_code == web::websocket::close_code::kGoingAway ||
                        close_code == web::websocket::close_code::kNoStatus;
    // Any other close code sets status 1. An error already recorded by OnError takes precedence
    // over a message built from the code.
    if (!normal) {
      code = 1;
      if (error.empty()) {
        error = close_code == web::websocket::close_code::kAbnormal
                    ? "the connection ended without a closing handshake"
                    : "the server closed with " + std::to_string(close_code) + " " + std::string(reason);
      }
    }
  };
  // Without --max-time the wait is a year, in effect unbounded.
  const std::chrono::milliseconds limit =
      o.timeout_given ? std::chrono::milliseconds(std::chrono::seconds(o.timeout)) : std::chrono::hours(24 * 365);
  // False means the limit passed before OnClose ran; that exits with 3, the same status as an HTTP
  // timeout.
  if (!net::Application::Instance().RunUntil([&] { return closed; }, limit)) {
    Fail("the WebSocket was still open after " + std::to_string(o.timeout) + " s", 3);
  }
  std::fflush(stdout);
  if (code != 0) Fail(error, code);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Ignored so that writing to a closed pipe or socket gives an error the code can report instead
  // of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  const Options o = Parse(argc, argv);
  if (IsWebSocketUrl(o.url)) {
    // An unreadable CA file exits with 2 before any connection is tried.
    if (o.cacert && ::access(o.cacert->c_str(), R_OK) != 0)
      Fail("cannot read the CA file " + *o.cacert + ": " + std::strerror(errno), 2);
    return RunWebSocket(o);
  }
  if (o.cacert && ::access(o.cacert->c_str(), R_OK) != 0)
    Fail("cannot read the CA file " + *o.cacert + ": " + std::strerror(errno), 2);

  client::FetchOptions fetch;
  // An empty method leaves the choice to Fetch.
  fetch.method = o.method.value_or("");
  fetch.headers = o.headers;
  if (o.protocol_version) fetch.protocol_version = *o.protocol_version;
  fetch.timeout = std::chrono::seconds(o.timeout);
  fetch.connect_timeout = std::chrono::seconds(o.connect_timeout);
  // Without -L no redirect is followed, whatever --max-redirs says.
  fetch.max_redirects = o.follow ? o.max_redirects : 0;
  fetch.binding = o.binding == "dwinsock" ? client::Binding::kDWinsock : client::Binding::kScktComp;
  fetch.verify = !o.insecure;
  if (o.cacert) fetch.ca_file = *o.cacert;
  if (o.data) fetch.body = *o.data;
  if (o.data_file) {
    // Sent from the file as it goes out, never read whole into memory; "-" is standard input.
    if (*o.data_file != "-" && ::access(o.data_file->c_str(), R_OK) != 0) {
      Fail("cannot open " + *o.data_file + ": " + std::strerror(errno));
    }
    fetch.body_file = *o.data_file;
    // -X takes precedence over the PUT that -T implies, but -T always sets the octet-stream
    // content type.
    if (o.upload && !o.method) fetch.method = "PUT";
    if (o.upload) fetch.content_type = "application/octet-stream";
  }

  std::FILE* out = stdout;
  if (o.output) {
    // Opened in binary mode so the body's bytes are written unchanged; failure exits with 1.
    out = std::fopen(o.output->c_str(), "wb");
    if (out == nullptr) Fail("cannot open " + *o.output + " for writing: " + std::strerror(errno));
  }
  // The bars show with --progress, or whenever stderr is a terminal.
  const bool show_progress = o.progress || ::isatty(STDERR_FILENO) != 0;
  ProgressBar bar;
  ProgressBar sending("sent ");
  if (show_progress) {
    fetch.upload_progress = [&sending](std::int64_t sent, std::int64_t total) { sending.Show(sent, total); };
    fetch.progress = [&](std::int64_t received, std::int64_t total) {
      // The first download update ends the upload bar's line so the two bars never share one.
      sending.End();
      bar.Show(received, total);
    };
  }
  // With -i the status line and headers go to the same output as the body, ahead of it and
  // followed by an empty line.
  fetch.heading = [&](const client::FetchResponse& r) {
    if (!o.include) return;
    std::string h = r.version + " " + std::to_string(r.status) + " " + r.reason + "\n";
    for (const auto& [name, value] : r.headers) h += name + ": " + value + "\n";
    h += "\n";
    WriteAll(out, h.data(), h.size());
  };
  fetch.sink = [out](std::string_view bytes) { WriteAll(out, bytes.data(), bytes.size()); };
  int code = 0;
  std::string error;
  try {
    client::Fetch(o.url, fetch);
  } catch (const client::FetchError& e) {
    error = e.what();
    // Exit codes are 2 for a bad URL, 3 for a timeout and 1 for any other fetch error.
    code = e.kind() == client::FetchError::Kind::kUrl ? 2 : e.kind() == client::FetchError::Kind::kTimeout ? 3 : 1;
  }
  // The bars end their lines and the output is closed or flushed before any error is printed, so
  // the message starts on its own line after all written data.
  sending.End();
  bar.End();
  if (out != stdout) std::fclose(out);
  else std::fflush(stdout);
  if (code != 0) Fail(error, code);
  return 0;
}
