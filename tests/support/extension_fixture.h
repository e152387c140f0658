#pragma once
// Temporary extension folders and the stand-in extension program
// (tests/support/ext_fixture) placed in them, for tests that start
// extensions as child processes.
//
//   testing::ExtensionFolders dirs;
//   dirs.add("hooks-a", testing::FixtureManifest("hooks-a", "http"), fixture_program);
//   auto lines = testing::WaitLines(dirs.log("hooks-a"), "listening");

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace zorvik::testing {

// The manifest of the stand-in: http on the handed-out port (entrypoint
// "fixture"), native on a socket in the data folder.
inline std::string FixtureManifest(std::string_view id, std::string_view type,
                                   std::string_view extra = "",
                                   std::string_view socket = "") {
  std::string m = R"({"id":")" + std::string(id) + R"(","name":{"en":"Fixture"},"version":"1.0.0",)" +
                  R"("type":")" + std::string(type) + R"(","backend":{)";
  if (type == "native")
    m += R"("binary":"fixture","socket":")" + std::string(socket) + R"(",)";
  else
    m += R"("entrypoint":"./fixture",)";
  m += R"("health_check":"/health"})";
  if (!extra.empty()) m += "," + std::string(extra);
  return m + "}";
}

class ExtensionFolders {
 public:
  ExtensionFolders() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorvik-ext.XXXXXX").string();
    base_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(runtime());
  }
  ~ExtensionFolders() {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  ExtensionFolders(const ExtensionFolders&) = delete;
  ExtensionFolders& operator=(const ExtensionFolders&) = delete;

  std::string root() const { return base_ + "/etc"; }
  std::string runtime() const { return base_ + "/var"; }
  std::string dir(std::string_view id) const { return root() + "/" + std::string(id); }
  // Where the stand-in of that id writes what it sees (its setting
  // "fixture_log" must name it).
  std::string log(std::string_view id) const { return base_ + "/" + std::string(id) + ".log"; }

  // The extension folder with its manifest and the program as "fixture".
  void add(std::string_view id, const std::string& manifest, const std::string& program) {
    std::filesystem::create_directories(dir(id));
    write_manifest(id, manifest);
    std::filesystem::copy_file(program, dir(id) + "/fixture",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::create_directories(runtime() + "/" + std::string(id) + "/data");
  }
  void write_manifest(std::string_view id, const std::string& manifest) {
    std::ofstream(dir(id) + "/manifest.json") << manifest;
  }

 private:
  std::string base_;
};

// A loopback port that was free a moment ago.
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A listener of someone else on a loopback port, for as long as it lives.
struct PortHolder {
  explicit PortHolder(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0;
  }
  ~PortHolder() { ::close(fd); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  int fd = -1;
  bool bound = false;
};

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The file's lines once one of them equals or starts with want; what there
// is when the timeout passes first.
inline std::vector<std::string> WaitLines(const std::string& path, std::string_view want,
                                          size_t count = 1,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::vector<std::string> lines;
  (void)Eventually(
      [&] {
        lines = ReadLines(path);
        size_t n = 0;
        for (const auto& l : lines)
          if (l.starts_with(want)) ++n;
        return n >= count;
      },
      timeout, std::chrono::milliseconds(20));
  return lines;
}

}  // namespace zorvik::testing
