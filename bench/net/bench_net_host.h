// The host's side of bench_net, kept apart from lwIP's socket names.
#pragma once

#include <cstdint>
#include <string>

uint16_t bench_net_free_port();

// A host peer that takes one TCP connection on 127.0.0.1 and reads it to
// its end, then closes: the device's sending side measures against it.
// Returns its port (0 when it cannot listen).
uint16_t bench_net_sink_start();
// Runs `command` in a shell and keeps its output and exit status; started
// in a thread of its own, finished() says when it ended.
class BenchCommand {
 public:
  explicit BenchCommand(std::string command);
  ~BenchCommand();
  bool finished() const;
  int status();
  std::string output();

 private:
  struct Impl;
  Impl* impl_;
};
