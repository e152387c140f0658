// A panel extension for tests: serves HTTP on the port of its "--port="
// argument, else on the unix socket in EXT_SOCKET, one request at a time.
// Everything it sees goes as lines to the file named by FIXTURE_LOG (a
// setting "fixture_log"): its arguments, its whole environment, the
// descriptors it inherited, and each hook with its body.
//   FIXTURE_HEALTH_STATUS  status of every GET (default 200)
//   FIXTURE_HOOK_STATUS    status of every POST (default 204)
//   FIXTURE_HOOK_DELAY_MS  pause before answering a POST
// Requests for "/echo…" (any method) are answered 200 with the request as
// it arrived, head and body, as the body; "/echo-chunked…" sends that
// answer in chunks. A request with "Upgrade: websocket" is switched and
// every text or binary frame is sent back unmasked. "/stream…" requests
// are served each on a thread of its own: "piece <path>" is noted once the
// first bytes of the body came, "streamed <path> <bytes>" at its end, and
// the answer is 200 with the count.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <mutex>
#include <thread>

extern char** environ;

namespace {

// A variable that is set but empty counts as set and gives "".
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// Detached stream threads write notes at the same time as the accept loop.
std::mutex note_mu;

// The file is opened and closed for each line, so a line is there to read once note() returns.
// Without FIXTURE_LOG nothing is written.
void note(const std::string& line) {
  const char* path = std::getenv("FIXTURE_LOG");
  if (!path) return;
  std::lock_guard lock(note_mu);
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

// A write may take only part of the data, so it goes on from where the last one stopped.
bool write_all(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t n = ::write(fd, s.data() + at, s.size() - at);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

// Compares without regard to case but returns the value as sent; lowering keeps the length, so
// positions found in the lowered copy fit head. The leading line break in want keeps a match at
// the start of a header line. For the last header no line break follows, and substr runs to the
// end.
std::string header_value(const std::string& head, const char* name) {
  const std::string want = std::string("\r\n") + name + ":";
  std::string lower = head, lw = want;
  for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  for (auto& ch : lw) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  auto at = lower.find(lw);
  if (at == std::string::npos) return {};
  at += lw.size();
  auto end = head.find("\r\n", at);
  std::string v = head.substr(at, end - at);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

// Each three bytes become four characters, with "=" for missing ones: a 20-byte SHA-1 digest gives
// 28 characters, the last one "=".
std::string base64(const unsigned char* p, size_t n) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0) |
                 (i + 2 < n ? p[i + 2] : 0);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < n ? t[(v >> 6) & 63] : '=';
    out += i + 2 < n ? t[v & 63] : '=';
  }
  return out;
}

// Frames in, the same payloads out, until a close frame or the end.
void websocket(int client, const std::string& head, std::string rest) {
  // The WebSocket handshake proves itself with the base64 of the SHA-1 over the client's key
  // followed by this fixed GUID.
  const std::string key = header_value(head, "Sec-WebSocket-Key") +
                          "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  note("websocket " + head.substr(0, head.find("\r\n")));
  if (!write_all(client, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                             base64(digest, sizeof digest) + "\r\n\r\n"))
    return;
  // Bytes read together with the head may already hold the first frames.
  std::string in = std::move(rest);
  char buf[4096];
  for (;;) {
    // Uses up every complete frame in the buffer before reading again, as one read can bring
    // several frames or part of one.
    while (in.size() >= 2) {
      const unsigned char b0 = in[0], b1 = in[1];
      // The low seven bits are the length itself up to 125; 126 means that two bytes follow, high
      // byte first, so 1 and 44 make 300.
      size_t len = b1 & 0x7f, at = 2;
      if (len == 126) {
        if (in.size() < 4) break;
        len = size_t(uint8_t(in[2])) << 8 | uint8_t(in[3]);
        at = 4;
      } else if (len == 127) {
        return;  // not needed here
      }
      const bool masked = b1 & 0x80;
      // The frame is not complete yet; nothing has been removed, so it is parsed afresh after the
      // next read.
      if (in.size() < at + (masked ? 4 : 0) + len) break;
      // The four mask bytes stand before the payload and repeat over it: payload byte 5 is XORed
      // with mask byte 1. They are read from in, so the erase has to come after the unmasking.
      std::string payload = in.substr(at + (masked ? 4 : 0), len);
      if (masked)
        for (size_t i = 0; i < len; ++i) payload[i] = char(payload[i] ^ in[at + (i & 3)]);
      in.erase(0, at + (masked ? 4 : 0) + len);
      const int op = b0 & 0x0f;
      if (op == 8) return;
      // Sets the final-frame bit and keeps the opcode, so a text frame (1) goes back as 0x81.
      std::string frame(1, char(0x80 | op));
      if (len < 126) {
        frame += char(len);
      } else {
        frame += char(126);
        frame += char(len >> 8);
        frame += char(len & 0xff);
      }
      if (!write_all(client, frame + payload)) return;
    }
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, size_t(n));
  }
}

// Counts the body without keeping it; have starts with the bytes that came along with the head.
// This thread owns client and closes it on every path.
void stream_body(int client, std::string path, size_t have, size_t length) {
  char buf[4096];
  while (have == 0 && length > 0) {
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) return (void)::close(client);
    have += size_t(n);
  }
  // Written before the rest is read, so a test can tell that the first bytes arrived while the
  // sender still holds back the others.
  note("piece " + path);
  while (have < length) {
    ssize_t n = ::read(client, buf, sizeof buf);
    // A sender that stops early still gets an answer, with the count of what arrived.
    if (n <= 0) break;
    have += size_t(n);
  }
  note("streamed " + path + " " + std::to_string(have));
  const std::string count = std::to_string(have);
  write_all(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(count.size()) +
                        "\r\nConnection: close\r\n\r\n" + count);
  ::close(client);
}

// False when the connection went to a thread of its own, which closes it.
bool serve(int client) {
  std::string in;
  char buf[4096];
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) return true;
    in.append(buf, size_t(n));
    // The last read may run past the blank line; in keeps those body bytes for the steps below.
    head_end = in.find("\r\n\r\n");
  }
  size_t length = 0;
  // Without either spelling the length stays 0 and the request is taken to have no body.
  for (const char* name : {"Content-Length:", "content-length:"})
    if (auto at = in.find(name); at != std::string::npos && at < head_end)
      length = std::strtoul(in.c_str() + at + std::strlen(name), nullptr, 10);
  {
    const size_t path_at = in.find(' ') + 1;
    std::string path = in.substr(path_at, in.find(' ', path_at) - path_at);
    // Decided before the body is read, so that main can accept other connections while this one is
    // still sending. With the head ending at 100 and 150 bytes read, 46 of them are body, as the
    // blank line takes 4.
    if (path.starts_with("/stream")) {
      std::thread(stream_body, client, std::move(path), in.size() - head_end - 4, length).detach();
      return false;
    }
  }
  while (in.size() < head_end + 4 + length) {
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) return true;
    in.append(buf, size_t(n));
  }
  const std::string method = in.substr(0, in.find(' '));
  const size_t path_at = in.find(' ') + 1;
  const std::string path = in.substr(path_at, in.find(' ', path_at) - path_at);
  const std::string head = in.substr(0, head_end);
  if (header_value(head, "Upgrade") == "websocket")
    return websocket(client, head, in.substr(head_end + 4)), true;
  // Has to be tested before "/echo", which is a prefix of this path too.
  if (path.starts_with("/echo-chunked")) {
    const std::string all = in.substr(0, head_end + 4 + length);
    // Chunk sizes are in hex: 101 bytes are sent as 50 ("32") and 51 ("33"). The line break at the
    // start of b ends the first chunk, and a chunk of size 0 ends the body.
    const size_t half = all.size() / 2;
    char a[32], b[32];
    std::snprintf(a, sizeof a, "%zx\r\n", half);
    std::snprintf(b, sizeof b, "\r\n%zx\r\n", all.size() - half);
    write_all(client, "HTTP/1.1 201 Created\r\nX-Fixture: chunked\r\nTransfer-Encoding: chunked\r\n"
                      "Connection: close\r\n\r\n" + std::string(a) + all.substr(0, half) + b +
                          all.substr(half) + "\r\n0\r\n\r\n");
    return true;
  }
  if (path.starts_with("/echo")) {
    const std::string all = in.substr(0, head_end + 4 + length);
    write_all(client, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Fixture: echo\r\n"
                      "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: " +
                          std::to_string(all.size()) + "\r\nConnection: close\r\n\r\n" + all);
    return true;
  }
  int status = 200;
  if (method == "POST") {
    std::string type;
    if (auto at = in.find("Content-Type: "); at != std::string::npos && at < head_end)
      type = in.substr(at + 14, in.find("\r\n", at) - at - 14);
    // Noted before the pause, so the hook is in the log even if the caller gives up waiting.
    note("hook " + path + " " + type + " " + in.substr(head_end + 4, length));
    status = std::atoi(env_or("FIXTURE_HOOK_STATUS", "204").c_str());
    // The pause runs on the accepting thread, so other connections wait as well.
    if (int ms = std::atoi(env_or("FIXTURE_HOOK_DELAY_MS", "0").c_str()); ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  } else {
    note("probe " + path);
    status = std::atoi(env_or("FIXTURE_HEALTH_STATUS", "200").c_str());
  }
  const std::string answer = "HTTP/1.1 " + std::to_string(status) +
                             " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  [[maybe_unused]] auto w = ::write(client, answer.data(), answer.size());
  return true;
}

}  // namespace

// Notes the pid, arguments, environment, descriptors and working directory before it opens its
// socket. Whoever waits for "listening" therefore finds those lines already written and can
// connect.
int main(int argc, char** argv) {
  note("pid " + std::to_string(::getpid()));
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    note(std::string("arg ") + argv[i]);
    if (std::strncmp(argv[i], "--port=", 7) == 0) port = std::atoi(argv[i] + 7);
  }
  for (char** e = environ; *e; ++e) note(std::string("env ") + *e);
  // Runs before the socket exists, so that one is not listed; the standard streams and the
  // descriptor of this directory scan are left out.
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && fd > 2 && fd != own) note("fd " + std::to_string(fd));
    }
    ::closedir(d);
  }
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd)) note(std::string("cwd ") + cwd);

  int fd = -1;
  if (port > 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets a restarted program bind the port while old connections on it are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
  } else {
    const std::string path = env_or("EXT_SOCKET", "");
    // The path must be shorter than sun_path so that a zero byte of the cleared struct ends it. A
    // socket file left from an earlier run would make bind fail, hence the unlink.
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return 2;
    ::unlink(path.c_str());
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
  }
  if (::listen(fd, 16) != 0) return 2;
  note("listening");
  for (;;) {
    int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) continue;
    // After false a stream thread owns the descriptor; closing it here would cut that thread off.
    if (serve(client)) ::close(client);
  }
}
