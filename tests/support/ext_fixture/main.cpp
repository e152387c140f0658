// A panel extension for tests: serves HTTP on the port of its "--port="
// argument, else on the unix socket in EXT_SOCKET, one request at a time.
// Everything it sees goes as lines to the file named by FIXTURE_LOG (a
// setting "fixture_log"): its arguments, its EXT_* and PORT variables,
// the descriptors it inherited, and each hook with its body.
//   FIXTURE_HEALTH_STATUS  status of every GET (default 200)
//   FIXTURE_HOOK_STATUS    status of every POST (default 204)
//   FIXTURE_HOOK_DELAY_MS  pause before answering a POST
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void note(const std::string& line) {
  const char* path = std::getenv("FIXTURE_LOG");
  if (!path) return;
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

void serve(int client) {
  std::string in;
  char buf[4096];
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, size_t(n));
    head_end = in.find("\r\n\r\n");
  }
  size_t length = 0;
  for (const char* name : {"Content-Length:", "content-length:"})
    if (auto at = in.find(name); at != std::string::npos && at < head_end)
      length = std::strtoul(in.c_str() + at + std::strlen(name), nullptr, 10);
  while (in.size() < head_end + 4 + length) {
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, size_t(n));
  }
  const std::string method = in.substr(0, in.find(' '));
  const size_t path_at = in.find(' ') + 1;
  const std::string path = in.substr(path_at, in.find(' ', path_at) - path_at);
  int status = 200;
  if (method == "POST") {
    std::string type;
    if (auto at = in.find("Content-Type: "); at != std::string::npos && at < head_end)
      type = in.substr(at + 14, in.find("\r\n", at) - at - 14);
    note("hook " + path + " " + type + " " + in.substr(head_end + 4, length));
    status = std::atoi(env_or("FIXTURE_HOOK_STATUS", "204").c_str());
    if (int ms = std::atoi(env_or("FIXTURE_HOOK_DELAY_MS", "0").c_str()); ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  } else {
    note("probe " + path);
    status = std::atoi(env_or("FIXTURE_HEALTH_STATUS", "200").c_str());
  }
  const std::string answer = "HTTP/1.1 " + std::to_string(status) +
                             " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  [[maybe_unused]] auto w = ::write(client, answer.data(), answer.size());
}

}  // namespace

int main(int argc, char** argv) {
  note("pid " + std::to_string(::getpid()));
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    note(std::string("arg ") + argv[i]);
    if (std::strncmp(argv[i], "--port=", 7) == 0) port = std::atoi(argv[i] + 7);
  }
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "EXT_", 4) == 0 || std::strncmp(*e, "PORT=", 5) == 0 ||
        std::strncmp(*e, "PWD=", 4) == 0 || std::strncmp(*e, "AI_", 3) == 0)
      note(std::string("env ") + *e);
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
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
  } else {
    const std::string path = env_or("EXT_SOCKET", "");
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
    serve(client);
    ::close(client);
  }
}
