// beast_ws_echo: the WebSocket peer the bench measures quorvin-serve's echo against. It is
// Boost.Beast's asynchronous echo server as Beast's websocket_server_async example writes it: a
// listener that accepts on a strand, and a session per connection that takes the opening
// handshake and then reads a message, sends it back with the type it came with
// (text(got_text())) and reads the next. One io_context run by one thread, the main one, so
// that it is single-threaded as quorvin-serve is; no permessage-deflate (Beast's default);
// the server timeouts Beast suggests (a 30 s handshake, no idle pings); TCP_NODELAY on each
// connection (see Session::OnRun).
//
// usage: beast_ws_echo --port N     (port 0: a free port; it listens on 127.0.0.1)
// Prints "Listening on port N (Boost X.Y.Z)" once listening; exits 0 on SIGTERM or SIGINT. Any path
// is answered; the bench asks for /ws/echo, as it does of quorvin-serve.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/version.hpp>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

void Fail(beast::error_code ec, const char* what) {
  std::fprintf(stderr, "beast_ws_echo: %s: %s\n", what, ec.message().c_str());
}

// One connection: the handshake, then read, echo, read again, until the client closes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket&& socket) : ws_(std::move(socket)) {}

  void Run() {
    // The handshake runs in the socket's executor, as the example posts it there.
    net::dispatch(ws_.get_executor(),
                  beast::bind_front_handler(&Session::OnRun, shared_from_this()));
  }

 private:
  void OnRun() {
    // The one departure from the example: Nagle's algorithm off, as any server of requests and
    // answers has it. Beast sends a message longer than its 4 KiB write buffer as several
    // frames, one write each; with Nagle on, the second waits for the client's delayed ACK
    // (40 ms) and a 16 KiB echo measures that timer instead of the server.
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "beast_ws_echo"); }));
    ws_.async_accept(beast::bind_front_handler(&Session::OnAccept, shared_from_this()));
  }

  void OnAccept(beast::error_code ec) {
    if (ec) return Fail(ec, "accept");
    DoRead();
  }

  void DoRead() {
    ws_.async_read(buffer_, beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ec == websocket::error::closed) return;  // the client closed the session
    if (ec) return Fail(ec, "read");
    ws_.text(ws_.got_text());
    ws_.async_write(buffer_.data(),
                    beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, std::size_t) {
    if (ec) return Fail(ec, "write");
    buffer_.consume(buffer_.size());
    DoRead();
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

// Accepts connections and starts a session for each.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::endpoint endpoint) : ioc_(ioc), acceptor_(ioc) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(net::socket_base::max_listen_connections);
  }

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }

  void Run() { DoAccept(); }

 private:
  void DoAccept() {
    acceptor_.async_accept(net::make_strand(ioc_),
                           beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
  }

  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (ec) {
      // As the example does: stop accepting rather than spin on an error that repeats (out of
      // descriptors). The bench raises the limit beforehand, and counts what was not accepted.
      Fail(ec, "accept");
      return;
    }
    std::make_shared<Session>(std::move(socket))->Run();
    DoAccept();
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--port") {
    std::fputs("usage: beast_ws_echo --port N\n", stderr);
    return 2;
  }
  const int port = std::atoi(argv[2]);
  if (port < 0 || port > 65535) {
    std::fputs("beast_ws_echo: --port takes 0 to 65535\n", stderr);
    return 2;
  }
  // The concurrency hint of 1 tells Asio that one thread runs the context, as it does here.
  net::io_context ioc{1};
  auto listener = std::make_shared<Listener>(
      ioc, tcp::endpoint{net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  listener->Run();
  // The Boost release goes into the bench's report beside the figures.
  std::printf("Listening on port %u (Boost %d.%d.%d)\n", listener->Port(), BOOST_VERSION / 100000,
              BOOST_VERSION / 100 % 1000, BOOST_VERSION % 100);
  std::fflush(stdout);

  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&ioc](beast::error_code, int) { ioc.stop(); });
  ioc.run();
  return 0;
}
