// How often a piece of text stands in a longer one (a log, a console's
// output), counting overlapping places.
#pragma once

#include <string>

inline size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}
