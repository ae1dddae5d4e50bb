// A console client on this computer's loopback, in a host thread of its
// own (kept apart from lwIP's socket names): what it receives collects in
// text().
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class Peer {
 public:
  explicit Peer(uint16_t port);
  ~Peer();

  bool connected() const { return connected_; }
  // False when the socket took less than all of it.
  bool send(const std::string& text);
  std::string text();
  bool has(const std::string& part) { return text().find(part) != std::string::npos; }
  // True once the device closed the connection.
  bool closed() const { return closed_; }
  // No more input, as `nc -N` after its standard input ended: the
  // connection stays open for what the device still sends.
  void shut_write();
  // Gone without a word: a reset (abortive close) or a plain close.
  void end(bool reset);

 private:
  int fd_;
  bool connected_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::string text_;
  std::thread reader_;
};
