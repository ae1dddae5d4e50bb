// Golden files: a test's expected output kept in the tree, compared whole.
// On a mismatch the actual output goes to golden-out/ next to the test
// program (in the build folder) and the failure names it. With
// TAVO_UPDATE_GOLDEN=1 a golden that differs is written anew instead, and
// the test fails saying so: a run that rewrote goldens never passes
// (scripts/update_goldens.sh reruns the golden tests so and lists what
// changed). A golden that matches is never rewritten.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline bool golden_update() { return std::getenv("TAVO_UPDATE_GOLDEN") != nullptr; }

// Where a mismatch leaves the actual output: golden-out/ beside the test
// program, `golden`'s file name with `suffix` for its extension.
inline std::string golden_out_path(const std::string& golden, const std::string& suffix) {
  std::error_code error;
  std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "golden-out";
  std::filesystem::create_directories(dir, error);
  return (dir / std::filesystem::path(golden).stem()).string() + suffix;
}

inline std::string golden_read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `actual` against the text file `path`.
inline void golden_expect_text(const std::string& path, const std::string& actual) {
  const std::string golden = golden_read_text(path);
  if (golden == actual) return;
  if (golden_update()) {
    std::ofstream(path, std::ios::binary) << actual;
    ADD_FAILURE() << "wrote the golden " << path << " anew: look at it and run again without TAVO_UPDATE_GOLDEN";
    return;
  }
  const std::string out = golden_out_path(path, ".actual.txt");
  std::ofstream(out, std::ios::binary) << actual;
  size_t line = 1;
  for (size_t i = 0; i < golden.size() && i < actual.size() && golden[i] == actual[i]; ++i) line += golden[i] == '\n';
  ADD_FAILURE() << "differs from the golden " << path << " from line " << line << "; the actual text is in " << out
                << " (TAVO_UPDATE_GOLDEN=1 writes it as the golden)";
}
