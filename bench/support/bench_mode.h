// A benchmark's short mode: TAVO_BENCH_SHORT=1 in the environment (as
// scripts/bench.sh --short sets it) asks each benchmark for its smallest
// run, which shows that it still runs; its figures then mean little.
#pragma once

#include <cstdlib>
#include <cstring>

inline bool bench_short() {
  const char* v = std::getenv("TAVO_BENCH_SHORT");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// `full` in a normal run, `small` in the short mode.
template <typename T>
T bench_pick(T full, T small) {
  return bench_short() ? small : full;
}
