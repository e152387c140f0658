// The yardstick for GET /health: the smallest Beast coroutine server that
// answers every request with the same JSON as /health, keep-alive, on N
// I/O threads. Nothing of zorvik is linked in.
//
//   bench_bare_beast <port> <threads>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Completions come back as a tuple with the error code first instead of throwing, so a closed
// connection ends a loop through a plain test of that code.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kBody =
    R"({"data":{"status":"ok","version":"2.8.31"},"error":null,"message":"OK"})";

// The buffer lives outside the loop because a read may take in bytes of the next pipelined
// request; a fresh buffer per request would lose them.
asio::awaitable<void> session(beast::tcp_stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.body() = kBody;
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it has to follow the body assignment; on a kept-alive
    // connection the client finds the end of the response by it.
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !res.keep_alive()) break;
  }
  // The result is ignored: after a failed read or write the peer may already be gone.
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> listen(asio::io_context& io, tcp::acceptor& acceptor) {
  for (;;) {
    // Each connection gets its own strand, so the steps of one session never overlap even though
    // several threads run the context.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kTuple);
    if (ec) break;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(socket.get_executor(), session(beast::tcp_stream(std::move(socket))),
                   asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_bare_beast <port> <threads>\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  // atoi gives 0 for text that is not a number, which becomes one thread here.
  const int threads = std::max(1, std::atoi(argv[2]));
  asio::io_context io(threads);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping the context makes run() return on every thread, which lets the joins in main finish.
  signals.async_wait([&](auto, auto) { io.stop(); });
  asio::co_spawn(io, listen(io, acceptor), asio::detached);
  std::vector<std::thread> pool;
  // Counts from 1 because the main thread runs the context too: for 4 threads, 3 are started here.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
