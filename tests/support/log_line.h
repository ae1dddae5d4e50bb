// The firmware's log lines as a test expects them. Tests capture the log
// where it is no terminal, so lines come without colour codes:
// log_line('I', "Loader", "Starting Clock\r\n") is "[I][Loader] Starting Clock\r\n",
// log_line("Loader", "Starting") the same at any level.
#pragma once

#include <string>
#include <string_view>

inline std::string log_line(std::string_view tag, std::string_view text = "") {
  std::string line = "[";
  line.append(tag).append("] ").append(text);
  return line;
}

inline std::string log_line(char level, std::string_view tag, std::string_view text = "") {
  return std::string("[") + level + "]" + log_line(tag, text);
}
