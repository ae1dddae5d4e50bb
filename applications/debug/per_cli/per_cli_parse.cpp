/*
 * Takes one console line apart without copying it and applies its number to the matching counter.
 * The table is touched only after both number and name have been accepted, so a refused line
 * leaves it as it was.
 */
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

#include "kova/core/check.h"
#include "per_cli/per_cli.h"

namespace {

// In the order of PerCliStatIndex, as the position found here is the index into the stats.
constexpr const char* kStatNames[PerCliStatCount] = {
    "start_app:", "tx_dones:", "crc_fail_cnt:", "crc_pass_cnt:", "rssi:"};

// The next word of `rest` (delimiters before it skipped).
std::string_view next_word(std::string_view* rest, std::string_view delimiter) {
  while (!delimiter.empty() && rest->starts_with(delimiter)) rest->remove_prefix(delimiter.size());
  const size_t end = delimiter.empty() ? std::string_view::npos : rest->find(delimiter);
  const std::string_view word = rest->substr(0, end);
  // The delimiter itself stays in `rest`; the next call skips it, along with any repeats.
  rest->remove_prefix(end == std::string_view::npos ? rest->size() : end);
  return word;
}

int32_t saturated_add(int32_t a, int32_t b) {
  int32_t sum = 0;
  // 2147483647 plus 1 overflows and gives 2147483647 again. Overflow needs two numbers of the same
  // sign, so the sign of `b` tells which limit was passed.
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min();
}

}  // namespace

void per_cli_stats_reset(PerCliStat stats[PerCliStatCount]) {
  for (size_t i = 0; i < PerCliStatCount; ++i) stats[i] = PerCliStat{kStatNames[i], 0};
}

bool per_cli_parse_msg(PerCliStat stats[PerCliStatCount], const char* line, const char* delimiter) {
  kova_check(line != nullptr && delimiter != nullptr && *delimiter != '\0');
  std::string_view rest(line);
  const size_t first = rest.find(delimiter);
  if (first == std::string_view::npos) return false;
  rest.remove_prefix(first + std::strlen(delimiter));
  const std::string_view name = next_word(&rest, delimiter);
  const std::string_view number = next_word(&rest, delimiter);
  int32_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The whole word must be a number: "12x" stops at the x and is refused.
  if (number.empty() || error != std::errc{} || end != number.data() + number.size()) return false;
  for (size_t i = 0; i < PerCliStatCount; ++i) {
    if (name != kStatNames[i]) continue;
    stats[i].value = i == PerCliStatRssi ? value : saturated_add(stats[i].value, value);
    return true;
  }
  return false;
}
