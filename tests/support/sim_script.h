// Pieces of the simulator's console scripts and of reading what a run left.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

// The lines that replace the card's file `path` with `text` (one line of
// text at most: the console turns line ends into carriage returns).
inline std::string sim_script_write_file(const std::string& path, const std::string& text) {
  return "storage remove " + path + "\nstorage write_chunk " + path + " " + std::to_string(text.size()) + "\n" + text +
         "\n";
}

// A whole host file as bytes; empty when it cannot be read.
inline std::string sim_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
