/*
 * Serves the sound routes by turning query text into checked values, then borrowing the audio
 * service's record for one call and answering. Query values are decoded into small stack buffers
 * and the parsers see the decoded text, so an escaped slash is judged as a slash. A handler
 * returns false without answering when path text is left over, and true once it has replied.
 */
#include "web_server/http_api/http_api_audio.h"

#include <iterator>

#include "audio/audio.h"
#include "kova/core/record.h"
#include "web_server/http_api/http_api_area.h"
#include "web_server/web_server.h"

namespace {

constexpr const char* kAssetsRoot = "/ext/assets";

Audio* audio_open() { return static_cast<Audio*>(kova_record_open(RECORD_AUDIO)); }
void audio_close() { kova_record_close(RECORD_AUDIO); }

// A query variable into `buffer`; its text, or an empty one when absent,
// empty or too long for the buffer.
struct mg_str query_text(mg_http_message* hm, const char* name, char* buffer, size_t size) {
  // The result points into the caller's buffer, which must outlive it. A failed lookup gives a
  // negative number, which the test below folds into the empty text.
  const int n = hm->query.len > 0 ? mg_http_get_var(&hm->query, name, buffer, size) : 0;
  return n > 0 ? mg_str_n(buffer, static_cast<size_t>(n)) : mg_str_n(buffer, 0);
}

bool api_audio_play_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void*) {
  if (rest.len != 0) return false;
  char app_id[32];
  char path[32];
  std::string file;
  // Both buffers hold 31 characters and a terminator; a longer value arrives empty and ends in the
  // 400 below.
  if (!http_api_audio_file_path(query_text(hm, "app_id", app_id, sizeof app_id),
                                query_text(hm, "path", path, sizeof path), &file)) {
    http_reply_error(c, 400, "Bad Request");
    return true;
  }
  const bool played = audio_play_file(audio_open(), file.c_str());
  audio_close();
  if (played) {
    http_reply_ok(c);
  } else {
    http_reply_error(c, 400, "Bad Request");
  }
  return true;
}

bool api_audio_delete_callback(struct mg_str rest, mg_connection* c, mg_http_message*, void*) {
  if (rest.len != 0) return false;
  // No playing state is checked, so the reply is OK even when there was nothing to stop.
  audio_stop(audio_open());
  audio_close();
  http_reply_ok(c);
  return true;
}

bool api_audio_get_volume_callback(struct mg_str rest, mg_connection* c, mg_http_message*, void*) {
  if (rest.len != 0) return false;
  const float volume = audio_get_volume(audio_open());
  audio_close();
  http_reply_data(c, "\"volume\":%lu", static_cast<unsigned long>(volume * 100));
  return true;
}

bool api_audio_set_volume_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void*) {
  if (rest.len != 0) return false;
  // Room for four characters and a terminator: "0100" still fits and gives 100, while "00100" is
  // too long and is refused.
  char text[5];
  unsigned percent = 0;
  if (!http_api_audio_parse_volume(query_text(hm, "volume", text, sizeof text), &percent)) {
    http_reply_error(c, 400, "Bad Request");
    return true;
  }
  audio_set_volume(audio_open(), static_cast<float>(percent) / 100.0f);
  audio_close();
  http_reply_ok(c);
  return true;
}

// clang-format off
const HttpHandler api_audio_handlers[] = {
    {"play", "POST", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_audio_play_callback, nullptr},
    {"play", "DELETE", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_audio_delete_callback, nullptr},
    {"volume", "GET", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_audio_get_volume_callback, nullptr},
    {"volume", "POST", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_audio_set_volume_callback, nullptr},
};
// clang-format on

bool plain_component(struct mg_str part) {
  if (part.len == 0 || mg_strcmp(part, mg_str(".")) == 0 || mg_strcmp(part, mg_str("..")) == 0) return false;
  for (size_t i = 0; i < part.len; i++) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass; as a signed char they would be negative and
    // fail the 0x20 test.
    const auto ch = static_cast<unsigned char>(part.buf[i]);
    if (ch < 0x20 || ch == 0x7f || ch == '/' || ch == '\\') return false;
  }
  return true;
}

}  // namespace

bool http_api_audio_file_path(struct mg_str app_id, struct mg_str path, std::string* file) {
  if (!plain_component(app_id) || path.len == 0) return false;
  size_t at = 0;
  for (;;) {
    // "a/b.wav" is checked as "a" and then "b.wav"; "a/" leaves an empty last part and is refused.
    // The output is written only after the last part passes.
    size_t end = at;
    while (end < path.len && path.buf[end] != '/') end++;
    if (!plain_component(mg_str_n(path.buf + at, end - at))) return false;
    if (end == path.len) break;
    at = end + 1;
  }
  *file = std::string(kAssetsRoot) + "/" + std::string(app_id.buf, app_id.len) + "/" + std::string(path.buf, path.len);
  return true;
}

bool http_api_audio_parse_volume(struct mg_str text, unsigned* percent) {
  if (text.len == 0) return false;
  unsigned value = 0;
  for (size_t i = 0; i < text.len; i++) {
    if (text.buf[i] < '0' || text.buf[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text.buf[i] - '0');
    // Tested after each digit, so the value never exceeds 100 * 10 + 9 = 1009 and a long run of
    // digits cannot overflow.
    if (value > 100) return false;
  }
  *percent = value;
  return true;
}

void* http_api_audio_alloc(void) { return http_api_area_alloc(api_audio_handlers, std::size(api_audio_handlers)); }
