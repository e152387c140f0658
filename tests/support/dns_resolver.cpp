/*
 * Answers DNS questions over UDP from a table of scripts keyed by name. The constructor binds a
 * socket to a port the kernel picks and starts one thread, which takes a datagram, notes its first
 * question, copies the matching script and builds the reply with ldns. Scripts and noted questions
 * are shared with the test's thread under one mutex, while the socket is set before the thread
 * starts. The destructor joins the thread before it closes the socket.
 */
#include "support/dns_resolver.h"

#include <arpa/inet.h>
#include <ldns/ldns.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zorvik::testing {

namespace {

// kAnswer gives NOERROR even when no record fits the question; kSilent sends no packet, so the
// client runs into its own timeout.
enum class Mode { kAnswer, kNXDomain, kServFail, kSilent };

// The lists outlive a change of mode: after nxdomain(), a call to caa() brings earlier addresses
// back too.
struct Script {
  Mode mode = Mode::kAnswer;
  std::vector<std::string> ips;
  std::vector<std::pair<std::string, std::string>> caa;
};

// "Example.COM." and "example.com" both become "example.com". The cast matters because tolower is
// undefined for negative char values.
std::string key_of(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

struct StandInResolver::Impl {
  std::string address;
  uint16_t port = 0;
  int fd = -1;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::map<std::string, Script> scripts;
  std::vector<std::pair<std::string, uint16_t>> asked;
  std::thread thread;

  // The caller must hold mu; a name not seen before gets a default script.
  Script& script(std::string name) { return scripts[key_of(std::move(name))]; }

  void serve() {
    std::array<uint8_t, 4096> buf{};
    while (!stop.load()) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms limit makes the loop look at stop even when no datagram comes, which bounds the
      // wait in the destructor.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t from_len = sizeof(from);
      const ssize_t n =
          ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) continue;
      ldns_pkt* query = nullptr;
      if (ldns_wire2pkt(&query, buf.data(), static_cast<size_t>(n)) != LDNS_STATUS_OK) continue;
      // The query stays owned here, so answer() must clone what it wants to keep.
      answer(query, from, from_len);
      ldns_pkt_free(query);
    }
  }

  void answer(ldns_pkt* query, const sockaddr_storage& from, socklen_t from_len) {
    const ldns_rr_list* qs = ldns_pkt_question(query);
    if (!qs || ldns_rr_list_rr_count(qs) == 0) return;
    const ldns_rr* q = ldns_rr_list_rr(qs, 0);
    char* owner_text = ldns_rdf2str(ldns_rr_owner(q));
    const std::string name = key_of(owner_text ? owner_text : "");
    free(owner_text);
    const auto type = static_cast<uint16_t>(ldns_rr_get_type(q));
    Script s;
    {
      // Only the note and the copy need the lock; a script changed after this point counts from
      // the next question on.
      std::lock_guard lock(mu);
      asked.emplace_back(name, type);
      if (auto it = scripts.find(name); it != scripts.end()) s = it->second;
    }
    // Comes after the note, so unanswered questions still show up in questions().
    if (s.mode == Mode::kSilent) return;

    ldns_pkt* reply = ldns_pkt_new();
    // A client matches the reply to its question by this id.
    ldns_pkt_set_id(reply, ldns_pkt_id(query));
    ldns_pkt_set_qr(reply, true);
    ldns_pkt_set_rd(reply, ldns_pkt_rd(query));
    ldns_pkt_set_ra(reply, true);
    // Freeing the reply frees its records, so it needs a copy of the question that the query still
    // owns.
    ldns_pkt_push_rr(reply, LDNS_SECTION_QUESTION, ldns_rr_clone(q));
    ldns_pkt_set_rcode(reply, s.mode == Mode::kNXDomain   ? LDNS_RCODE_NXDOMAIN
                              : s.mode == Mode::kServFail ? LDNS_RCODE_SERVFAIL
                                                          : LDNS_RCODE_NOERROR);
    std::vector<std::string> records;
    if (s.mode == Mode::kAnswer) {
      for (const auto& ip : s.ips) {
        const bool v6 = ip.find(':') != std::string::npos;
        if ((v6 && type == LDNS_RR_TYPE_AAAA) || (!v6 && type == LDNS_RR_TYPE_A))
          records.push_back(name + ". 300 IN " + (v6 ? "AAAA " : "A ") + ip);
      }
      if (type == LDNS_RR_TYPE_CAA)
        for (const auto& [tag, value] : s.caa)
          records.push_back(name + ". 300 IN CAA 0 " + tag + " \"" + value + "\"");
    }
    for (const auto& text : records) {
      ldns_rr* rr = nullptr;
      // Text that ldns cannot parse is left out of the answer; a parsed record belongs to the
      // reply once pushed.
      if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) == LDNS_STATUS_OK)
        ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, rr);
    }
    uint8_t* wire = nullptr;
    size_t len = 0;
    if (ldns_pkt2wire(&wire, reply, &len) == LDNS_STATUS_OK) {
      (void)::sendto(fd, wire, len, 0, reinterpret_cast<const sockaddr*>(&from), from_len);
      free(wire);
    }
    ldns_pkt_free(reply);
  }
};

StandInResolver::StandInResolver(std::string address) : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(address);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, impl_->address.c_str(), &sa.sin_addr) != 1)
    throw std::runtime_error("stand-in resolver: IPv4 loopback address expected");
  impl_->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (impl_->fd < 0 || ::bind(impl_->fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
    throw std::runtime_error("stand-in resolver: bind failed");
  // The port was bound as 0, so the number the kernel chose has to be read back.
  socklen_t len = sizeof(sa);
  ::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&sa), &len);
  impl_->port = ntohs(sa.sin_port);
  // Started last, since serve() reads fd without the lock.
  impl_->thread = std::thread([this] { impl_->serve(); });
}

StandInResolver::~StandInResolver() {
  impl_->stop = true;
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->fd >= 0) ::close(impl_->fd);
}

const std::string& StandInResolver::address() const { return impl_->address; }
uint16_t StandInResolver::port() const { return impl_->port; }

void StandInResolver::addresses(std::string name, std::vector<std::string> ips) {
  std::lock_guard lock(impl_->mu);
  auto& s = impl_->script(std::move(name));
  // Ends an earlier NXDOMAIN, SERVFAIL or silence for the name.
  s.mode = Mode::kAnswer;
  s.ips = std::move(ips);
}
void StandInResolver::caa(std::string name,
                          std::vector<std::pair<std::string, std::string>> records) {
  std::lock_guard lock(impl_->mu);
  auto& s = impl_->script(std::move(name));
  s.mode = Mode::kAnswer;
  s.caa = std::move(records);
}
void StandInResolver::nxdomain(std::string name) {
  std::lock_guard lock(impl_->mu);
  impl_->script(std::move(name)).mode = Mode::kNXDomain;
}
void StandInResolver::servfail(std::string name) {
  std::lock_guard lock(impl_->mu);
  impl_->script(std::move(name)).mode = Mode::kServFail;
}
void StandInResolver::silent(std::string name) {
  std::lock_guard lock(impl_->mu);
  impl_->script(std::move(name)).mode = Mode::kSilent;
}

std::vector<std::pair<std::string, uint16_t>> StandInResolver::questions() const {
  // Returns a copy, as the server thread may append at any moment.
  std::lock_guard lock(impl_->mu);
  return impl_->asked;
}

}  // namespace zorvik::testing
