// A name for this run of a test program, the same in the program and in
// the children its death tests start (they inherit the environment), so
// that both use one data folder while other build folders use their own.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

inline const std::string& test_run_id() {
  static const std::string id = [] {
    if (const char* inherited = std::getenv("TAVO_TEST_RUN_ID")) return std::string(inherited);
    std::string own = std::to_string(getpid());
    setenv("TAVO_TEST_RUN_ID", own.c_str(), 0);
    return own;
  }();
  return id;
}
