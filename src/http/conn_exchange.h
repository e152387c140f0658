#pragma once
// The connection's side of http::Exchange: the request body read piece by
// piece (Expect: 100-continue, the body rate, the drain of what the handler
// left) and a streamed answer (Content-Length, chunked, or until close).
//
// Private to the server's own .cpp files (it carries Asio); not part of
// the http library's public face.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/answer_writer.h"
#include "http/connection.h"
#include "http/message.h"
#include "http/request_head.h"
#include "http/server_impl.h"

namespace zorvik::http {

// The request's body and a streamed answer, for the handler thread. Every
// member is touched on the connection's I/O thread only (through on_io_thread),
// while the session waits for the handler.
class Server::Impl::ConnExchange final : public Exchange {
 public:
  ConnExchange(Impl& server, Conn& conn, RequestParser& parser, bool expect_continue,
               bool head_request, int version)
      : s_(server),
        conn_(conn),
        parser_(parser),
        expect_continue_(expect_continue),
        head_request_(head_request),
        version_(version) {
    if (auto n = parser.content_length()) length_ = *n;
  }

  std::optional<uint64_t> body_length() const override { return length_; }

  Result<bool> read_body(std::string& out, uint64_t limit) override;

  Status start_answer(const Response& head, std::optional<uint64_t> length) override;

  Status write(std::string_view bytes) override;

  Result<TakenConnection> take_over(const Response& head) override;

  // As a failed write: finish_answer then sends no end of the body.
  void break_answer() override { write_failed_ = true; }

  bool run_blocking(std::move_only_function<void()> work) override;

  void read_whole(uint64_t limit) override;

  // --- for the session, after the handler returned -------------------------

  // The status of the failed read of the body; 0 while none failed.
  int read_failed() const { return read_error_; }

  // Ends a streamed answer; true when the connection may be kept.
  asio::awaitable<bool> finish_answer();

  // Reads away a small body the handler did not take; true when it ended.
  asio::awaitable<bool> drain();

  // Reads the whole body, up to limit, before the handler runs; read_body
  // then hands it over. 0, or the status of the refusal: 413 beyond the
  // limit, 408 too slow, 400 malformed or cut off, 503 beyond the server's
  // bound on the bodies held at once.
  asio::awaitable<int> read_ahead(uint64_t limit);
  // The body's count in that bound, for the handler thread to end with
  // the request; or ended now, once a handler on this thread is done.
  std::shared_ptr<BodyHold> take_body() { return std::move(hold_); }
  void release_body() { hold_.reset(); }

 private:
  template <class F>
  Status send(F f);

  void fail_read(int status) {
    if (!read_error_) read_error_ = status;
  }

  // The next piece into out; false at the end of the body.
  asio::awaitable<bool> read_piece(std::string& out, uint64_t limit);

  // Parses what arrives, dropping it, until the body ends or the deadline.
  asio::awaitable<bool> fill_until_done(TimePoint deadline);

  // More bytes of the body into the buffer. The body must keep coming: in
  // every window at least min_body_rate bytes per second of it, or the
  // connection is closed (408).
  asio::awaitable<bool> read_more();

  Impl& s_;
  Conn& conn_;
  RequestParser& parser_;
  const bool expect_continue_;
  const bool head_request_;
  const int version_;
  std::optional<uint64_t> length_;
  int read_error_ = 0;  // the status that fits, once reading failed
  bool continue_sent_ = false;
  TimePoint window_start_{};
  bool window_started_ = false;
  uint64_t window_bytes_ = 0;
  Framing framing_;
  uint64_t written_ = 0;
  std::chrono::milliseconds piece_timeout_{0};  // of the streamed body
  bool write_failed_ = false;
  bool chunk_open_ = false;
  bool keep_alive_ = false;
  std::optional<std::string> ahead_;  // the body read ahead, until handed over
  bool ahead_taken_ = false;
  std::shared_ptr<BodyHold> hold_;  // ahead_'s bytes in the server's bound
};

}  // namespace zorvik::http
