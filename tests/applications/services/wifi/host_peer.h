// Peers of the device on this computer's loopback address, in host threads
// of their own (kept apart from lwIP's socket names).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A port on 127.0.0.1 that was free a moment ago.
uint16_t host_peer_free_port();

// Listens on 127.0.0.1 (any free port), takes one connection and sends
// back every byte it gets, until the peer closes.
class HostEchoServer {
 public:
  HostEchoServer();
  ~HostEchoServer();
  uint16_t port() const;
  // True once the connection has ended.
  bool done() const;
  // What the connection brought (waits up to 10 s of host time for its end).
  std::string received();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Connects to 127.0.0.1:port, sends `text`, and reads until `text.size()`
// bytes came back or 10 s of host time passed; starts at once in a thread
// of its own, the answer waits in result().
class HostClient {
 public:
  HostClient(uint16_t port, std::string text);
  ~HostClient();
  bool done() const;
  std::string result();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
