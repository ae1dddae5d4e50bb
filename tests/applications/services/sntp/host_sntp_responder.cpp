/*
 * Runs a UDP server on a loopback port the system picks, in one async task that takes one request
 * per mode and ends after the last. The constructor reads the port back before starting the task,
 * so url() holds at once. Atomics carry the request count and the stop flag between threads.
 */
#include "host_sntp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>

struct HostSntpResponder::Impl {
  int fd = -1;
  uint16_t port = 0;
  std::atomic<int> requests{0};
  std::atomic<bool> stop{false};
  std::future<void> done;
};

HostSntpResponder::HostSntpResponder(std::vector<std::string> modes) : impl_(new Impl) {
  impl_->fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(impl_->fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->port = ntohs(a.sin_port);
  Impl* impl = impl_.get();
  impl_->done = std::async(std::launch::async, [impl, modes] {
    for (const std::string& mode : modes) {
      for (;;) {
        // The 100 ms limit lets the task notice a stop while no request comes.
        pollfd p{impl->fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) break;
        if (impl->stop) return;
      }
      uint8_t req[512];
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      const ssize_t n = recvfrom(impl->fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&peer), &plen);
      if (n < 48) return;
      ++impl->requests;
      if (mode == "silent") continue;
      uint8_t reply[48] = {};
      reply[0] = 0x24;  // version 4, server
      reply[1] = mode == "stratum0" ? 0 : 2;
      // The client's transmit time returns as the originate time, by which a client can match
      // reply to request.
      memcpy(reply + 24, req + 40, 8);
      const uint32_t utc = mode == "1999" ? 915148800u : kHostSntpResponderUtc;  // 1999-01-01 00:00:00
      // NTP seconds count from 1900: 915148800 becomes 3124137600, still within 32 bits.
      const uint32_t secs = htonl(utc + 2208988800u);
      const uint32_t frac = htonl(1u << 30);
      memcpy(reply + 40, &secs, 4);
      memcpy(reply + 44, &frac, 4);
      sendto(impl->fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&peer), plen);
    }
  });
}

HostSntpResponder::~HostSntpResponder() {
  // The task uses the socket until it ends, so the close must follow the wait.
  impl_->stop = true;
  impl_->done.wait();
  close(impl_->fd);
}

std::string HostSntpResponder::url() const { return "udp://10.0.2.2:" + std::to_string(impl_->port); }

int HostSntpResponder::requests() const { return impl_->requests; }
