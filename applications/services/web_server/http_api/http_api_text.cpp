/*
 * Checks and rewrites short pieces of request text, reading them by their length and not up to a
 * terminator. The functions keep no state between calls. The Origin check strips the scheme and
 * leaves the rest to the Host check, so both compare names in one way.
 */
#include "web_server/http_api/http_api_text.h"

#include <strings.h>

#include <cstring>

#include "web_server/http_api/http_api.h"

bool http_api_parse_major(struct mg_str text, uint8_t* major) {
  unsigned value = 0;
  size_t digits = 0;
  for (size_t i = 0; i < text.len && text.buf[i] != '.'; i++, digits++) {
    const char ch = text.buf[i];
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<unsigned>(ch - '0');
    // Checked at each digit, so `value` cannot overflow however long the text is: "256" stops
    // here, "0003" passes as 3.
    if (value > UINT8_MAX) return false;
  }
  if (digits == 0) return false;
  *major = static_cast<uint8_t>(value);
  return true;
}

std::string http_api_query_for_log(struct mg_str query) {
  std::string out;
  size_t at = 0;
  // `at` may equal the length: after a closing "&" the last pass sees an empty piece and leaves.
  while (at <= query.len && query.len > 0) {
    size_t end = at;
    while (end < query.len && query.buf[end] != '&') end++;
    size_t eq = at;
    while (eq < end && query.buf[eq] != '=') eq++;
    const size_t name_length = eq - at;
    const bool secret = (name_length == 11 && strncasecmp(query.buf + at, "x-api-token", 11) == 0) ||
                        (name_length == 3 && strncasecmp(query.buf + at, "key", 3) == 0);
    // In "key=abc&n=1" the first piece is shown up to and including its "=", giving "key=***&n=1";
    // a name without "=" is shown whole.
    const size_t shown = secret && eq < end ? eq + 1 : end;
    for (size_t i = at; i < shown; i++) {
      const char ch = query.buf[i];
      out.push_back(ch < 0x20 || ch == 0x7f ? '?' : ch);
    }
    if (shown != end) out += "***";
    if (end == query.len) break;
    out.push_back('&');
    at = end + 1;
  }
  return out;
}

bool http_api_key_equal(const char* stored, size_t stored_length, struct mg_str presented) {
  // Both are walked over the longest key there may be, whatever they hold.
  unsigned char differ = static_cast<unsigned char>(stored_length != presented.len);
  for (size_t i = 0; i < HTTP_API_KEY_MAX; i++) {
    const unsigned char a = i < stored_length ? static_cast<unsigned char>(stored[i]) : 0;
    const unsigned char b = i < presented.len ? static_cast<unsigned char>(presented.buf[i]) : 0;
    differ |= a ^ b;
  }
  // The range check refuses an empty stored key, which would equal an empty presented one, and
  // keys longer than the loop compares.
  return differ == 0 && stored_length >= HTTP_API_KEY_MIN && stored_length <= HTTP_API_KEY_MAX;
}

bool http_api_key_is_valid(struct mg_str key) {
  if (key.len < HTTP_API_KEY_MIN || key.len > HTTP_API_KEY_MAX) return false;
  for (size_t i = 0; i < key.len; i++) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (key.buf[i] <= 0x20 || key.buf[i] >= 0x7f) return false;
  }
  return true;
}

std::string http_api_json_escape(struct mg_str text) {
  std::string out;
  for (size_t i = 0; i < text.len; i++) {
    const auto ch = static_cast<unsigned char>(text.buf[i]);
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(ch));
    } else if (ch < 0x20 || ch == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  return out;
}

bool http_api_host_is_own(struct mg_str host, std::span<const std::string> own) {
  size_t end = host.len;
  // Walks back over digits to a ":", so "name:8080" leaves `end` at 4, while a dotted address
  // stops at its last "." and is kept whole.
  for (size_t i = host.len; i > 0; i--) {
    if (host.buf[i - 1] == ':') {
      end = i - 1;
      break;
    }
    if (host.buf[i - 1] < '0' || host.buf[i - 1] > '9') break;  // not a port: the name is all of it
  }
  if (end == 0) return false;
  for (const std::string& name : own) {
    if (name.size() == end && strncasecmp(name.data(), host.buf, end) == 0) return true;
  }
  return false;
}

bool http_api_origin_is_own(struct mg_str origin, std::span<const std::string> own) {
  for (const char* scheme : {"http://", "https://"}) {
    const size_t n = strlen(scheme);
    if (origin.len > n && strncasecmp(origin.buf, scheme, n) == 0) {
      const struct mg_str authority = mg_str_n(origin.buf + n, origin.len - n);
      for (size_t i = 0; i < authority.len; i++) {
        if (authority.buf[i] == '/' || authority.buf[i] == '@') return false;  // an origin has neither
      }
      return http_api_host_is_own(authority, own);
    }
  }
  return false;
}
