// The server's HTTP/2 side: a connection that began with HTTP/2's preface, fed arbitrary frames
// cut into arbitrary reads, over the fuzzing site's document root, with web actions or without.
//
// Input: a flags byte, a count byte c (0-15), c piece lengths (1-256 each), then the bytes the
// peer sends after the preface. Flags: bit 0 puts a web dispatcher on the form; bit 1 lets the
// peer close after its last byte; bit 2 makes the server go away (as when its listener stops)
// before the connection ends.
//
// After every input: no byte is written after the connection ended; no secret (the canary
// outside the root, a dot-file's content) is in what was sent unless the peer sent it itself;
// the connection and its streams let go of everything (the sanitizers see no fault or leak).
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "quorvin/platform/core/form.h"
#include "quorvin/platform/web/web_dispatcher.h"
#include "quorvin/server/http_connection.h"

#include "../server/fake_connection.h"
#include "fuzz_site.h"

namespace quorvin::fuzz {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A form whose web dispatcher answers at once, fails, or answers in pieces as it returns.
class Http2Actions {
 public:
  static web::TWebDispatcher& Dispatcher() {
    static Http2Actions actions;
    return *actions.web_;
  }

 private:
  Http2Actions() : form_(std::make_unique<platform::TForm>(nullptr)) {
    web_ = &platform::Create<web::TWebDispatcher>(*form_);
    auto& actions = web_->Actions();
    actions.Add("Act", "/act", web::TMethodType::mtAny,
                [](platform::TComponent*, web::TWebRequest& q, web::TWebResponse& r, bool&) {
                  r.SetContent("action " + std::string(q.Method()));
                });
    actions.Add("Boom", "/boom", web::TMethodType::mtAny,
                [](platform::TComponent*, web::TWebRequest&, web::TWebResponse&, bool&) {
                  throw std::runtime_error("the action failed");
                });
    actions.Add("Pieces", "/pieces", web::TMethodType::mtAny,
                [](platform::TComponent*, web::TWebRequest&, web::TWebResponse& r, bool&) {
                  auto later = r.AnswerLater();
                  if (!later) return;
                  later->Begin([](web::TWebRequest&, web::TWebResponse& head) { head.SetContentType("text/plain"); });
                  later->Write(std::string(20000, 'p'));
                  later->End();
                });
  }

  std::unique_ptr<platform::TComponent> form_;
  web::TWebDispatcher* web_ = nullptr;
};

// The listener as the connection sees it, keeping the connection that says it is idle: the one
// the listener would ask to give up its place when it stops.
class IdleListener final : public server::ConnectionContext {
 public:
  explicit IdleListener(quorvin::testing::FakeListener& site) : site_(site) {}
  server::ConnectionLimits Limits() const override { return site_.Limits(); }
  std::shared_ptr<const server::FileOptions> Files() const override { return site_.Files(); }
  const std::string& DefaultFile() const override { return site_.DefaultFile(); }
  const std::string& RootPath() const override { return site_.RootPath(); }
  web::TCustomWebDispatcher* Dispatcher() const override { return site_.Dispatcher(); }
  void AddIdle(IdleConnection& c) override { idle = &c; }
  void RemoveIdle(IdleConnection& c) override {
    if (idle == &c) idle = nullptr;
  }
  void CountConnection(int) override {}
  std::int32_t LifetimeSeconds() const override { return 0; }

  IdleConnection* idle = nullptr;

 private:
  quorvin::testing::FakeListener& site_;
};

// The outer connection over scripted reads; what it writes is kept, and write readiness comes
// at once (the peer takes every byte).
class Http2FuzzConnection final : public server::HttpConnection {
 public:
  explicit Http2FuzzConnection(IdleListener& context) : HttpConnection(context), listener_(context) {}

  void Deliver(std::string_view bytes) {
    pending_.emplace_back(bytes);
    Drive();
  }

  void PeerCloses() {
    peer_closed_ = true;
    Drive();
  }

  // The listener stops: an idle connection gives up its place (GOAWAY), the others finish.
  void LetGo() {
    if (closed_ || listener_.idle == nullptr) return;
    server::ConnectionContext::IdleConnection* idle = listener_.idle;
    listener_.idle = nullptr;
    idle->GiveUpPlace();
    Drive();
  }

  bool Closed() const { return closed_; }
  const std::string& Sent() const { return sent_; }

 protected:
  int ReadSome(char* into, int max) override {
    if (pending_.empty()) return peer_closed_ ? 0 : -1;
    std::string bytes = std::move(pending_.front());
    pending_.pop_front();
    const int n = std::min<int>(max, static_cast<int>(bytes.size()));
    bytes.copy(into, static_cast<std::size_t>(n));
    if (n < static_cast<int>(bytes.size())) pending_.push_front(bytes.substr(static_cast<std::size_t>(n)));
    return n;
  }

  void WriteAll(std::string_view bytes) override {
    Check(!closed_, "bytes written after the connection was closed");
    sent_ += bytes;
  }
  void WriteStream(std::unique_ptr<platform::TStream>) override { Finding("a stream written on an HTTP/2 connection"); }
  void WriteStreamThenClose(std::unique_ptr<platform::TStream>) override {
    Finding("a stream written on an HTTP/2 connection");
  }
  void CloseNow() override { closed_ = true; }
  void AwaitWritable() override { writable_ = true; }
  void AwaitReadable() override {}
  void LimitSend(std::chrono::seconds) override {}
  std::string LocalHostName() const override { return "fuzzhost"; }
  std::size_t QueuedBytes() const override { return 0; }

 private:
  // Reads while there is something to read, and reports write readiness when asked: the
  // session's deferred work runs from its Pump, which every read and readiness starts.
  void Drive() {
    for (int guard = 0; guard < 10000 && !closed_; ++guard) {
      if (writable_) {
        writable_ = false;
        OnWrites();
        continue;
      }
      if (pending_.empty() && !peer_closed_) return;
      const std::size_t before = pending_.size();
      OnReads();
      if (pending_.empty() || pending_.size() == before) return;
    }
  }

  IdleListener& listener_;
  std::deque<std::string> pending_;
  std::string sent_;
  bool closed_ = false;
  bool peer_closed_ = false;
  bool writable_ = false;
};

}  // namespace

int ServerHttp2One(const std::uint8_t* data, std::size_t size) {
  const FuzzSite& site = FuzzSite::Instance();
  const CutInput input(data, size);
  const std::uint8_t flags = input.flags;
  const std::string_view frames = input.bytes;

  quorvin::testing::FakeListener files(site.root);
  files.limits.http2 = true;
  if ((flags & 1) != 0) files.dispatcher = &Http2Actions::Dispatcher();
  IdleListener listener(files);
  std::string sent;
  {
    Http2FuzzConnection c(listener);
    c.Deliver(kPreface);
    input.Deliver([&c](std::string_view piece) { c.Deliver(piece); });
    if ((flags & 4) != 0) c.LetGo();
    if ((flags & 2) != 0) c.PeerCloses();
    sent = c.Sent();
  }
  // A secret in what was sent that the peer did not send itself came from a file.
  if (!site.Leaks(frames) && site.Leaks(sent)) Finding("a secret left the server", sent);
  return 0;
}

}  // namespace quorvin::fuzz

#ifndef QUORVIN_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return quorvin::fuzz::ServerHttp2One(data, size);
}
#endif
