/*
 * Cuts the first word out of a command's argument text as a view into that text, then takes the
 * verdict of the first rule entry that matches it.
 */
#include "cli/cli_remote.h"

#include <cstring>
#include <string_view>

#include "kova/core/check.h"

namespace {

constexpr const char* kNoRule = "this command states no rule for consoles over the network";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The first word as the most lenient of the commands' readers could take it.
std::string_view first_word(const char* args) {
  // Null arguments count as an empty word, which matches only an empty entry.
  if (args == nullptr) return {};
  const char* at = args;
  while (is_blank(*at)) at++;
  if (*at == '"') {
    const char* end = strchr(at + 1, '"');
    // An unclosed quote runs to the end of the text: `"add x` gives `add x`, but `"add" x` gives
    // `add`.
    return end == nullptr ? std::string_view(at + 1) : std::string_view(at + 1, static_cast<size_t>(end - at - 1));
  }
  const char* end = at;
  while (*end != '\0' && !is_blank(*end)) end++;
  return {at, static_cast<size_t>(end - at)};
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // Folds ASCII letters only, whatever the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

CliRemoteVerdict cli_remote_verdict(const CliRemoteRule* rule, const char* args) {
  if (rule == nullptr) return cli_remote_refused(kNoRule);
  kova_check(rule->words != nullptr || rule->word_count == 0);
  const std::string_view word = first_word(args);
  for (size_t i = 0; i < rule->word_count; i++) {
    // Entries are tried in order, so the earlier of two duplicates decides.
    if (equal_ignoring_case(word, rule->words[i].word)) return rule->words[i].verdict;
  }
  return rule->rest;
}

const char* cli_remote_reason(CliRemoteVerdict verdict) {
  // Never null, so callers can print it with %s.
  return verdict.kind == CliRemoteVerdictRefused && verdict.reason != nullptr ? verdict.reason : kNoRule;
}
