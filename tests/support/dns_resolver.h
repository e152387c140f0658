#pragma once
// A stand-in for a public DNS resolver: a UDP server on a loopback address
// and a free port that answers A, AAAA and CAA questions as the test
// scripts it, and NXDOMAIN, SERVFAIL or nothing at all for chosen names.
// Names are compared without the trailing dot and in lower case; a name
// without a script gets an empty NOERROR answer.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zorvik::testing {

class StandInResolver {
 public:
  explicit StandInResolver(std::string address = "127.0.0.1");
  ~StandInResolver();
  StandInResolver(const StandInResolver&) = delete;
  StandInResolver& operator=(const StandInResolver&) = delete;

  const std::string& address() const;
  uint16_t port() const;

  // Addresses of the name; a text with ":" answers AAAA, any other A.
  void addresses(std::string name, std::vector<std::string> ips);
  // CAA records of the name, as (tag, value).
  void caa(std::string name, std::vector<std::pair<std::string, std::string>> records);
  void nxdomain(std::string name);
  void servfail(std::string name);
  // Questions about the name are read and never answered.
  void silent(std::string name);

  // Every question received, as (name without dot, type).
  std::vector<std::pair<std::string, uint16_t>> questions() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::testing
