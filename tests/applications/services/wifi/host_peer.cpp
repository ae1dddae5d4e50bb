/*
 * Runs the host's ends of the TCP tests on loopback, each in a std::async thread, so the test's
 * thread can go on running the simulated kernel while the peer blocks. The test polls done() and
 * then takes the text once through the future. The destructors wait for the thread before its
 * state goes away.
 */
#include "host_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "host_guard.h"

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Also true on a hangup or error, where the read that follows returns 0 or less and ends the
// caller's loop.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

}  // namespace

uint16_t host_peer_free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  // Port 0 lets the system choose; getsockname then reads the choice back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

struct HostEchoServer::Impl {
  int listener = -1;
  uint16_t port = 0;
  std::future<std::string> got;
};

HostEchoServer::HostEchoServer() : impl_(new Impl) {
  impl_->listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  bind(impl_->listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(impl_->listener, 1);
  socklen_t len = sizeof a;
  getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->port = ntohs(a.sin_port);
  // Already listening, so a client may connect before the thread reaches accept. The thread gets a
  // copy of the descriptor.
  const int listener = impl_->listener;
  impl_->got = std::async(std::launch::async, [listener] {
    std::string all;
    if (!readable(listener, 30'000)) return all;
    int fd = accept(listener, nullptr, nullptr);
    char buf[4096];
    while (readable(fd, 30'000)) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
      if (send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    close(fd);
    return all;
  });
}

HostEchoServer::~HostEchoServer() {
  // The thread still uses the listener, so it must end before the close. After received() the
  // future is no longer valid and there is nothing to wait for.
  if (impl_->got.valid()) impl_->got.wait();
  close(impl_->listener);
}

uint16_t HostEchoServer::port() const { return impl_->port; }

// Ask before received(), which empties the future.
bool HostEchoServer::done() const { return impl_->got.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

std::string HostEchoServer::received() {
  if (impl_->got.wait_for(kHostGuard) != std::future_status::ready) return "(no end)";
  return impl_->got.get();
}

struct HostClient::Impl {
  std::atomic<bool> done{false};
  std::future<std::string> got;
};

HostClient::HostClient(uint16_t port, std::string text) : impl_(new Impl) {
  // The thread keeps this plain pointer; it stays good because the destructor waits before impl_
  // is freed.
  Impl* impl = impl_.get();
  impl_->got = std::async(std::launch::async, [impl, port, text] {
    std::string back;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
      const auto end = std::chrono::steady_clock::now() + kHostGuard;
      char buf[4096];
      while (back.size() < text.size() && std::chrono::steady_clock::now() < end) {
        // Short waits of 100 ms let the loop check its deadline even when nothing arrives.
        if (!readable(fd, 100)) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        back.append(buf, static_cast<size_t>(n));
      }
    }
    close(fd);
    // Set just before the return, so result() may still wait a moment. Being a separate flag, it
    // can be read after result() too.
    impl->done = true;
    return back;
  });
}

HostClient::~HostClient() {
  if (impl_->got.valid()) impl_->got.wait();
}

bool HostClient::done() const { return impl_->done; }

std::string HostClient::result() { return impl_->got.get(); }
