// The radio tests' counter lines (the co-processor's console output) against
// a model of their rules: split at LF with CR dropped, as the worker does,
// every line must change the counters exactly as the model says: after the
// first space, a counter's name and a whole decimal number within int32,
// added with sums held at the limits, "rssi:" replaced.
//
// Input: the console's output.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "per_cli/per_cli.h"
#include "support/fuzz_fail_plain.h"

namespace {

const char* const kNames[PerCliStatCount] = {"start_app:", "tx_dones:", "crc_fail_cnt:", "crc_pass_cnt:", "rssi:"};

std::vector<std::string> words_after_first_space(const std::string& line) {
  std::vector<std::string> words;
  const size_t first = line.find(' ');
  if (first == std::string::npos) return words;
  std::string word;
  for (size_t i = first + 1; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += line[i];
    }
  }
  return words;
}

// A decimal of optional '-' and digits only, in int32.
bool decimal(const std::string& text, int64_t* value) {
  const bool negative = !text.empty() && text[0] == '-';
  if (text.size() == size_t(negative)) return false;
  int64_t magnitude = 0;
  for (size_t j = negative; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
    magnitude = magnitude * 10 + (text[j] - '0');
    if (magnitude > int64_t(INT32_MAX) + 1) return false;
  }
  *value = negative ? -magnitude : magnitude;
  return *value >= INT32_MIN && *value <= INT32_MAX;
}

void model(int64_t counters[PerCliStatCount], const std::string& line) {
  const std::vector<std::string> words = words_after_first_space(line);
  int64_t value = 0;
  if (words.size() < 2 || !decimal(words[1], &value)) return;
  for (size_t i = 0; i < PerCliStatCount; ++i) {
    if (words[0] != kNames[i]) continue;
    counters[i] = i == PerCliStatRssi ? value : counters[i] + value;
    if (counters[i] > INT32_MAX) counters[i] = INT32_MAX;
    if (counters[i] < INT32_MIN) counters[i] = INT32_MIN;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PerCliStat stats[PerCliStatCount];
  per_cli_stats_reset(stats);
  int64_t counters[PerCliStatCount] = {};
  std::string line;
  for (size_t i = 0; i <= size; ++i) {
    const char c = i < size ? char(data[i]) : '\n';
    if (c == '\r') continue;
    if (c != '\n' && c != '\033') {
      if (c != '\0') line += c;  // the firmware's lines are C strings
      continue;
    }
    per_cli_parse_msg(stats, line.c_str(), " ");
    model(counters, line);
    for (size_t k = 0; k < PerCliStatCount; ++k) {
      if (stats[k].value != counters[k]) fuzz_fail_plain("a counter differs from the model");
    }
    line.clear();
  }
  return 0;
}
