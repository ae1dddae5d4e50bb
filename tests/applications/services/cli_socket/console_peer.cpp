/*
 * A reader thread polls the socket and gathers what arrives under a mutex until the connection
 * closes or end stops it, while the test's thread sends and looks at the text so far.
 */
#include "console_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

Peer::Peer(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  reader_ = std::thread([this] {
    char buffer[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop notice stop_ on a silent connection.
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(buffer, static_cast<size_t>(n));
    }
    closed_ = true;
  });
}

Peer::~Peer() { end(false); }

bool Peer::send(const std::string& text) {
  return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string Peer::text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

void Peer::shut_write() { shutdown(fd_, SHUT_WR); }

void Peer::end(bool reset) {
  if (fd_ < 0) return;
  stop_ = true;
  // Joined before the close, so the reader cannot poll a reused descriptor.
  reader_.join();
  if (reset) {
    // Lingering for zero seconds turns the close into a reset.
    const linger abortive{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }
  close(fd_);
  fd_ = -1;
}
