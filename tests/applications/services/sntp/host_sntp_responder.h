// An SNTP server on this computer's loopback address, in a host thread of
// its own (kept apart from lwIP's socket names).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr uint32_t kHostSntpResponderUtc = 1767322800;  // 2026-01-02 03:00:00

// Answers the requests in turn: "good" with kHostSntpResponderUtc and a
// quarter second, "1999" with a time of 1999, "stratum0" as an
// unsynchronised server, "silent" not at all; then stops.
class HostSntpResponder {
 public:
  explicit HostSntpResponder(std::vector<std::string> modes);
  ~HostSntpResponder();
  // As the device reaches it through the NAT.
  std::string url() const;
  int requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
