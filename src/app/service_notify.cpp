/*
 * Tells a service manager that the program is ready, by sending one datagram to a Unix socket. The
 * name is checked and turned into a socket address first, so a bad name fails before a descriptor
 * is opened. Each failure comes back as a Status whose text starts with NOTIFY_SOCKET.
 */
#include "app/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zorvik::app {

Status NotifyReady(std::string_view notify_socket) {
  // Leaving here also makes it valid to read notify_socket[0] further down.
  if (notify_socket.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A name that fills the whole array is refused too, so a path keeps at least one of the zero
  // bytes set by addr{} as its terminator.
  if (notify_socket.size() >= sizeof addr.sun_path)
    return fail("NOTIFY_SOCKET: path too long");
  if (notify_socket[0] != '/' && notify_socket[0] != '@')
    return fail("NOTIFY_SOCKET: neither a path nor an abstract name");
  std::memcpy(addr.sun_path, notify_socket.data(), notify_socket.size());
  // Linux marks an abstract name by a leading zero byte; "@" is only its written form.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // Counts the bytes of the name and no more, because trailing zeros would become part of an
  // abstract name: "@ab" gives the offset of sun_path plus 3.
  const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + notify_socket.size());

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("NOTIFY_SOCKET: socket: " + std::string(strerror(errno)));
  static constexpr std::string_view kReady = "READY=1";
  // Never waits: a receiver that does not keep up gets an error, not a
  // stalled start.
  const ssize_t n = ::sendto(fd, kReady.data(), kReady.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&addr), len);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  // errno means something only when sendto returned -1; a short count gets a fixed text instead.
  if (n != ssize_t(kReady.size()))
    return fail("NOTIFY_SOCKET: send: " + std::string(n < 0 ? strerror(err) : "short write"));
  return {};
}

}  // namespace zorvik::app
