// The API gate's readers of request text, kept apart so they can be tested
// and fuzzed on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "mongoose.h"

// The major number of a version text ("0.3.0" gives 0): the digits before
// the first "." (or the end), which must be there and fit in one byte.
bool http_api_parse_major(struct mg_str text, uint8_t* major);
// The query as the log may show it: the values of "x-api-token" and "key"
// replaced by "***", control bytes by "?".
std::string http_api_query_for_log(struct mg_str query);
// A presented key against the stored one: equal length and bytes, in time
// that does not depend on where they differ.
bool http_api_key_equal(const char* stored, size_t stored_length, struct mg_str presented);
// 4 to 10 printable characters, none a space.
bool http_api_key_is_valid(struct mg_str key);
// Text for a JSON string: quotes, backslashes and control bytes escaped.
std::string http_api_json_escape(struct mg_str text);
// A Host header's value names one of `own` (names and dotted addresses,
// compared without case), with or without a port.
bool http_api_host_is_own(struct mg_str host, std::span<const std::string> own);
// An Origin header's value ("http://name:port", or https) is a page of one
// of `own`; "null" and any other form are not.
bool http_api_origin_is_own(struct mg_str origin, std::span<const std::string> own);
