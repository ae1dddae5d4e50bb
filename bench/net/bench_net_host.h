// The host's side of bench_net, kept apart from lwIP's socket names.
#pragma once

#include <cstdint>
#include <string>

uint16_t bench_net_free_port();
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
