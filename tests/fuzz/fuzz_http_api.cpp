// The web API gate's readers of request text: the major version number
// agrees with a model of its rule; the query the log shows keeps every
// variable's name and order, hides every value of "key" and "x-api-token"
// and holds no control byte; the key comparison agrees with plain equality
// of valid keys.
//
// A Host or Origin is the device's only when a model of the rule (an own
// name, then an optional port of digits; an Origin the scheme before it and
// nothing after) says so.
//
// Input: a first text up to a zero byte (a version, and a stored key), then
// the second (a query, and a presented key).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/fuzz_fail_plain.h"
#include "web_server/http_api/http_api_text.h"

namespace {

bool model_major(const std::string& text, uint8_t* major) {
  const std::string head = text.substr(0, text.find('.'));
  if (head.empty() || head.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long value = 0;
  for (char ch : head) {
    value = value * 10 + static_cast<unsigned long>(ch - '0');
    if (value > 255) return false;
  }
  *major = static_cast<uint8_t>(value);
  return true;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find('&', at);
    parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return parts;
    at = end + 1;
  }
}

bool is_secret(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](char ch) { return ch >= 'A' && ch <= 'Z' ? ch + 32 : ch; });
  return name == "key" || name == "x-api-token";  // whole names, zero bytes and all
}

void check_query(const std::string& query) {
  const std::string shown = http_api_query_for_log(mg_str_n(query.data(), query.size()));
  for (char ch : shown) {
    if (ch < 0x20 || ch == 0x7f) fuzz_fail_plain("a control byte reaches the log");
  }
  if (query.empty()) {
    if (!shown.empty()) fuzz_fail_plain("an empty query shows something");
    return;
  }
  const std::vector<std::string> in = split(query), out = split(shown);
  if (in.size() != out.size()) fuzz_fail_plain("variables lost or added");
  for (size_t i = 0; i < in.size(); i++) {
    const size_t eq = in[i].find('=');
    const std::string name = in[i].substr(0, eq);
    std::string shown_name = name;
    std::replace_if(
        shown_name.begin(), shown_name.end(), [](char ch) { return ch < 0x20 || ch == 0x7f; }, '?');
    if (out[i].compare(0, shown_name.size(), shown_name) != 0) fuzz_fail_plain("a name changed");
    if (is_secret(name) && eq != std::string::npos && eq + 1 < in[i].size() &&
        out[i] != in[i].substr(0, eq + 1) + "***") {
      fuzz_fail_plain("a key's value reaches the log");
    }
  }
}

const std::vector<std::string> kOwn = {"tavobar.local", "10.0.4.20", "localhost"};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char ch) { return ch >= 'A' && ch <= 'Z' ? ch + 32 : ch; });
  return text;
}

bool model_host(const std::string& host) {
  for (const std::string& name : kOwn) {
    const std::string head = lower(host.substr(0, name.size()));
    if (head != name) continue;
    const std::string rest = host.substr(name.size());
    if (rest.empty()) return true;
    if (rest[0] == ':' && rest.find_first_not_of("0123456789", 1) == std::string::npos) return true;
  }
  return false;
}

bool model_origin(const std::string& origin) {
  for (const std::string scheme : {"http://", "https://"}) {
    if (lower(origin.substr(0, scheme.size())) == scheme) return model_host(origin.substr(scheme.size()));
  }
  return false;
}

void check_host(const std::string& text) {
  const struct mg_str s = mg_str_n(text.data(), text.size());
  if (http_api_host_is_own(s, kOwn) != model_host(text)) fuzz_fail_plain("host: differs from the rule");
  if (http_api_origin_is_own(s, kOwn) != model_origin(text)) fuzz_fail_plain("origin: differs from the rule");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find('\0');
  const std::string first = all.substr(0, cut);
  const std::string second = cut == std::string::npos ? "" : all.substr(cut + 1);

  uint8_t got = 0, want = 0;
  const bool ok = http_api_parse_major(mg_str_n(first.data(), first.size()), &got);
  if (ok != model_major(first, &want)) fuzz_fail_plain("version: success differs from the rule");
  if (ok && got != want) fuzz_fail_plain("version: wrong major number");

  check_query(second);
  check_host(first);
  check_host(second);

  const bool valid = first.size() >= 4 && first.size() <= 10;
  const bool equal = http_api_key_equal(first.data(), first.size(), mg_str_n(second.data(), second.size()));
  if (equal != (valid && first == second)) fuzz_fail_plain("key comparison differs from equality");
  const bool printable = std::all_of(first.begin(), first.end(), [](char ch) { return ch > 0x20 && ch < 0x7f; });
  if (http_api_key_is_valid(mg_str_n(first.data(), first.size())) != (valid && printable)) {
    fuzz_fail_plain("key validity differs from its rule");
  }
  return 0;
}
