/*
 * Defines the demo web actions: each handler builds one answer from the request, or hands the
 * connection to a longer-lived object. AddDemoHandlers registers the handlers by name, and
 * DemoActions builds the JSON action list that binds paths and methods to those same names, so the
 * two lists must agree. The /events and /ws/chat actions rely on process-wide singletons that
 * outlive the request. Ticker holds deferred answers and writes to them from a one-second timer
 * that runs only while it has subscribers. ChatRoom holds weak references to accepted WebSockets
 * and sends each text message to all of them.
 */
#include "demo_actions.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorvin/platform/core/datetime.h"
#include "quorvin/platform/core/deadline.h"
#include "quorvin/platform/core/text.h"
#include "quorvin/platform/web/form_data.h"
#include "quorvin/platform/web/web_dispatcher.h"

namespace quorvin::apps {

using web::TWebRequest;
using web::TWebResponse;
using Handler = std::function<web::THTTPMethodEvent>;

namespace {

// Upper bound on the n query field of Stream: 64 MiB, which caps the memory stream one request
// makes the server build.
constexpr std::int64_t kMaxStreamBytes = 64 * 1024 * 1024;

// Ignores the request: the page is a literal, so every request routed here gets the same HTML.
void Hello(platform::TComponent*, TWebRequest&, TWebResponse& response, bool&) {
  response.SetContent(
      "<!DOCTYPE html>\n<html><head><title>Hello</title><link rel=\"stylesheet\" href=\"/style.css\"></head>"
      "<body><main><h1>Hello from a web action</h1><p>This page was written by the <code>Hello</code> "
      "action of quorvin-serve, not read from a file.</p><p><a href=\"/\">Back to the start page</a></p>"
      "</main></body></html>\n");
}

// Lists every request variable index from 0 to kReqVariableCount-1 as "index=value" lines in plain
// text. An index whose read throws shows the exception's message instead, so one failing variable
// does not cut the listing short.
void Echo(platform::TComponent*, TWebRequest& request, TWebResponse& response, bool&) {
  std::string text;
  for (int i = 0; i < web::kReqVariableCount; ++i) {
    std::string value;
    try {
      value = request.GetStringVariable(i);
    } catch (const std::exception& e) {
      value = e.what();
    }
    text += std::to_string(i) + "=" + value + "\n";
  }
  response.SetContentType("text/plain");
  response.SetContent(text);
}

// The code comes from ?code=, and a missing or non-decimal value falls back to 200. For example,
// /status?code=404 answers 404 with the body "status 404", and /status?code=abc answers 200.
void Status(platform::TComponent*, TWebRequest& request, TWebResponse& response, bool&) {
  const auto code = platform::ParseDecimal32(request.QueryFields().Values("code")).value_or(200);
  response.SetStatusCode(code);
  response.SetContentType("text/plain");
  response.SetContent("status " + std::to_string(code));
}

// Appends a cookie to the answer's collection and returns a reference to it, so the caller can set
// further fields such as Expires.
web::TCookie& AddCookie(TWebResponse& response, std::string name, std::string value, std::string path) {
  auto& cookie = response.Cookies().Add();
  cookie.Name = std::move(name);
  cookie.Value = std::move(value);
  cookie.Path = std::move(path);
  return cookie;
}

// Sets two cookies with different paths: "visit" for the whole site, and "flavour" only for
// /cookies and below. Only the latter gets an expiry, derived from the current UTC time.
void Cookies(platform::TComponent*, TWebRequest&, TWebResponse& response, bool&) {
  AddCookie(response, "visit", "1", "/");
  auto& flavour = AddCookie(response, "flavour", "oatmeal", "/cookies");
  flavour.Expires = platform::NowUtc() + 1.0;
  response.SetCustomHeader("X-Quorvin-Demo", "cookies");
  response.SetContentType("text/plain");
  response.SetContent("two cookies are set\n");
}

// Answers with exactly n bytes of repeated text. n comes from ?n=, defaults to 1024 and is clamped
// to 0..kMaxStreamBytes, so a negative n gives an empty body.
void Stream(platform::TComponent*, TWebRequest& request, TWebResponse& response, bool&) {
  const std::int64_t n = std::clamp<std::int64_t>(
      platform::ParseDecimal(request.QueryFields().Values("n")).value_or(1024), 0, kMaxStreamBytes);
  // A source stream of n bytes, copied into the answer's content stream.
  platform::TMemoryStream source;
  std::string line = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!\n";
  // The line is 64 bytes, and the last write is cut to what is left. For example, n = 100 writes
  // 64 then 36 bytes, and n = 0 writes nothing.
  for (std::int64_t left = n; left > 0; left -= static_cast<std::int64_t>(line.size())) {
    source.WriteBuffer(line.data(), std::min<std::int64_t>(left, static_cast<std::int64_t>(line.size())));
  }
  // Rewinds the source so SendStream copies from its first byte rather than from the end where
  // writing left it.
  source.SetPosition(0);
  response.SetContentType("text/plain");
  response.SendStream(source);
}

// Sets each of these header properties once so they can be inspected in the answer. Expires lies
// after the current UTC time and Last-Modified before it.
void Headers(platform::TComponent*, TWebRequest&, TWebResponse& response, bool&) {
  const platform::TDateTime now = platform::NowUtc();
  response.SetAllow("GET, HEAD");
  response.SetDerivedFrom("/headers.src");
  response.SetExpires(now + 1.0);
  response.SetLastModified(now - 1.0);
  response.SetTitle("Header demo");
  response.SetWWWAuthenticate("Basic realm=\"demo\"");
  response.SetContentVersion("1.0");
  response.SetContentEncoding("identity");
  response.SetContentType("text/plain");
  response.SetContent("see the headers of this answer\n");
}

// Every open /events answer, and the one timer that ticks for all of them while there are any.
class Ticker {
 public:
  // Function-local static, built on first use and shared by every /events request in the process.
  static Ticker& Instance() {
    static Ticker ticker;
    return ticker;
  }

  // The timer is armed only when not already pending, so all subscribers share one tick each
  // second rather than stacking timers.
  void Add(std::shared_ptr<web::TLaterAnswer> answer) {
    subscribers_.push_back(std::move(answer));
    if (!timer_.Pending()) timer_.After(std::chrono::seconds(1));
  }

 private:
  // The timer's callback is Tick, so each expiry writes to all subscribers and rearms only if some
  // remain.
  Ticker() : timer_([this] { Tick(); }) {}

  // ticks_ doubles as the SSE event id, which a reconnecting client sends back as Last-Event-ID
  // and Events quotes.
  void Tick() {
    ++ticks_;
    const std::string event = "id: " + std::to_string(ticks_) + "\ndata: tick " + std::to_string(ticks_) + " at " +
                              platform::FormatDateTime("hh:mm:ss", platform::NowUtc()) + " UTC\n\n";
    // A subscriber that went away, or reads nothing while events pile up, is dropped.
    std::erase_if(subscribers_, [&event](const std::shared_ptr<web::TLaterAnswer>& answer) {
      // Closed answers are removed without writing. An open one is removed only when its write
      // fails and it is found closed afterwards.
      return !answer->Open() || (!answer->Write(event) && !answer->Open());
    });
    // With no subscribers left the timer is not rearmed; the next Add starts it again.
    if (!subscribers_.empty()) timer_.After(std::chrono::seconds(1));
  }

  // Owning references: an answer stays alive here until Tick drops it.
  std::vector<std::shared_ptr<web::TLaterAnswer>> subscribers_;
  std::int64_t ticks_ = 0;
  platform::Deadline timer_;
};

// A stream of Server-Sent Events: a tick each second, for as long as the client listens.
void Events(platform::TComponent*, TWebRequest& request, TWebResponse& response, bool&) {
  // A null answer means this response cannot be deferred, so the action answers 501 at once.
  std::shared_ptr<web::TLaterAnswer> answer = response.AnswerLater();
  if (!answer) {
    response.SetStatusCode(501);
    response.SetContent("this server cannot stream\n");
    return;
  }
  // Read before Begin so the head callback can quote it; it is cut to 20 characters when written.
  const std::string last = request.GetHeader("Last-Event-ID");
  answer->Begin([&last](TWebRequest&, TWebResponse& head) {
    head.SetContentType("text/event-stream; charset=utf-8");
    head.SetCustomHeader("Cache-Control", "no-cache");
    // The client reconnects after a second when the connection ends.
    std::string first = "retry: 1000\n";
    // A first connection says "listening". A reconnect carrying Last-Event-ID 7 says "back after
    // event 7".
    first += last.empty() ? "data: listening\n\n" : "data: back after event " + last.substr(0, 20) + "\n\n";
    head.SetContent(first);
  });
  // From here on, only Ticker writes to this answer.
  Ticker::Instance().Add(std::move(answer));
}

// The fields and files of a form posted to it, one line each, as ReadForm reads them; a form it
// cannot read is answered 400 with the reason.
void Form(platform::TComponent*, TWebRequest& request, TWebResponse& response, bool&) {
  web::FormData form;
  const web::FormResult result = web::ReadForm(request.BodyStream(), request.ContentType(), form);
  response.SetContentType("text/plain");
  if (!result.Ok()) {
    // A form the reader marks as bad is answered 400, and any other failing status is answered
    // 500. The reader's error text is the body in both cases.
    response.SetStatusCode(result.status == web::FormStatus::kBad ? 400 : 500);
    response.SetContent(result.error + "\n");
    return;
  }
  std::string text;
  // Fields come first, then files. A file is reported by part name, file name, content type and
  // size, never by its contents.
  for (const web::FormField& field : form.fields) text += field.name + "=" + field.value + "\n";
  for (const web::FormFile& file : form.files) {
    text += file.name + ": " + file.file_name + ", " + file.content_type + ", " + std::to_string(file.size) +
            " bytes\n";
  }
  response.SetContent(text);
}

// A WebSocket that sends every message back as it came, text or binary.
void WsEcho(platform::TComponent*, TWebRequest&, TWebResponse& response, bool&) {
  std::shared_ptr<web::TWebSocket> socket = response.AcceptWebSocket();
  if (!socket) return;  // not an upgrade: the answer says why
  // Held weakly: the session holds its callbacks, and the connection holds the session.
  socket->OnMessage = [weak = std::weak_ptr<web::TWebSocket>(socket)](std::string_view data, bool text) {
    // The lock fails once the socket is gone, and the message is then dropped. Otherwise it goes
    // back with the same text or binary kind it came with.
    if (const auto s = weak.lock()) text ? s->SendText(data) : s->SendBinary(data);
  };
}

// A chat room: every text message goes to everyone in it, the sender included.
class ChatRoom {
 public:
  // Function-local static room shared by all /ws/chat connections for the life of the process,
  // which keeps the captured this in the callbacks valid.
  static ChatRoom& Instance() {
    static ChatRoom room;
    return room;
  }

  // Adds the member and installs its callbacks, then announces a count that includes the newcomer.
  void Join(const std::shared_ptr<web::TWebSocket>& socket) {
    members_.push_back(socket);
    const std::weak_ptr<web::TWebSocket> weak = socket;
    socket->OnMessage = [this](std::string_view data, bool text) {
      // Binary messages are ignored. Text is cut to kMaxLine bytes before being broadcast, so a
      // 1500-byte message goes out as its first 1000 bytes.
      if (text) Say(std::string(data.substr(0, kMaxLine)));
    };
    socket->OnClose = [this, weak](std::uint16_t, std::string_view) {
      std::erase_if(members_, [&weak](const std::weak_ptr<web::TWebSocket>& m) {
        // Owner comparison still matches this socket's entry after it has expired, when lock()
        // would give null and nothing could be compared.
        return !m.owner_before(weak) && !weak.owner_before(m);
      });
      // The count is taken after the removal, so it excludes the member who left.
      Say("(someone left; " + std::to_string(members_.size()) + " here)");
    };
    Say("(someone joined; " + std::to_string(members_.size()) + " here)");
  }

 private:
  static constexpr std::size_t kMaxLine = 1000;

  // Sends to every member whose socket still exists. Expired entries are skipped here and removed
  // only by their own OnClose.
  void Say(const std::string& line) {
    for (const std::weak_ptr<web::TWebSocket>& member : members_) {
      // A member that does not read while lines pile up is cut off by its connection.
      if (const auto s = member.lock()) s->SendText(line);
    }
  }

  // Weak references, so the room never keeps a closed connection alive.
  std::vector<std::weak_ptr<web::TWebSocket>> members_;
};

void WsChat(platform::TComponent*, TWebRequest&, TWebResponse& response, bool&) {
  // Only a successful upgrade joins the room; otherwise the answer AcceptWebSocket prepared
  // stands.
  if (std::shared_ptr<web::TWebSocket> socket = response.AcceptWebSocket()) ChatRoom::Instance().Join(socket);
}

}  // namespace

// Each name here must match an OnAction in DemoActions, which binds it to a path and a method.
void AddDemoHandlers(platform::THandlerRegistry& handlers) {
  handlers.Add<web::THTTPMethodEvent>("Hello", Handler(Hello));
  handlers.Add<web::THTTPMethodEvent>("Echo", Handler(Echo));
  handlers.Add<web::THTTPMethodEvent>("Status", Handler(Status));
  handlers.Add<web::THTTPMethodEvent>("Cookies", Handler(Cookies));
  handlers.Add<web::THTTPMethodEvent>("Stream", Handler(Stream));
  handlers.Add<web::THTTPMethodEvent>("Headers", Handler(Headers));
  handlers.Add<web::THTTPMethodEvent>("Events", Handler(Events));
  handlers.Add<web::THTTPMethodEvent>("Form", Handler(Form));
  handlers.Add<web::THTTPMethodEvent>("WsEcho", Handler(WsEcho));
  handlers.Add<web::THTTPMethodEvent>("WsChat", Handler(WsChat));
}

// Builds one action object per route. Name and OnAction both carry the handler's name, PathInfo
// the path, and MethodType the method accepted (mtAny for any).
platform::Json DemoActions() {
  const auto action = [](const char* name, const char* path, const char* method) {
    return platform::Json{{"Name", name}, {"PathInfo", path}, {"MethodType", method}, {"OnAction", name}};
  };
  return platform::Json::array({action("Hello", "/hello", "mtGet"), action("Echo", "/echo", "mtAny"),
                                action("Status", "/status", "mtAny"), action("Cookies", "/cookies", "mtAny"),
                                action("Stream", "/stream", "mtAny"), action("Headers", "/headers", "mtAny"),
                                action("Events", "/events", "mtGet"), action("Form", "/form", "mtPost"),
                                action("WsEcho", "/ws/echo", "mtGet"), action("WsChat", "/ws/chat", "mtGet")});
}

}  // namespace quorvin::apps
