// The web API's readers of what clients send over its sockets and queries:
// input and stream messages, timestamps, time zones, volumes and sound file
// paths. Each result must keep its reader's promise: keys held, let go or
// left; a timestamp read is a valid date that reads back the same; a time
// zone within -720..840 minutes; a volume at most 100; a sound file inside
// "/ext/assets/" without an empty, "." or ".." component.
//
// Input: a socket message up to a zero byte, then a query value.
#include <cstdint>
#include <string>

#include "support/fuzz_fail_plain.h"
#include "web_server/http_api/http_api_audio.h"
#include "web_server/http_api/http_api_input.h"
#include "web_server/http_api/http_api_screen.h"
#include "web_server/http_api/http_api_time.h"

namespace {

void check_path(const std::string& file) {
  const std::string root = "/ext/assets/";
  if (file.compare(0, root.size(), root) != 0) fuzz_fail_plain("a sound file outside the assets");
  const std::string rest = file.substr(root.size()) + "/";
  size_t at = 0;
  for (size_t end; (end = rest.find('/', at)) != std::string::npos; at = end + 1) {
    const std::string part = rest.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") fuzz_fail_plain("a sound file path leaves its folder");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find('\0');
  const std::string message = all.substr(0, cut);
  const std::string query = cut == std::string::npos ? "" : all.substr(cut + 1);
  const struct mg_str m = mg_str_n(message.data(), message.size());
  const struct mg_str q = mg_str_n(query.data(), query.size());

  int8_t wanted[HTTP_API_INPUT_KEY_COUNT];
  if (http_api_input_read_message(m, wanted)) {
    for (int8_t w : wanted) {
      if (w < -1 || w > 1) fuzz_fail_plain("an input message asks something else of a key");
    }
  }
  (void)http_api_screen_read_display(m);
  const int row = http_api_input_find_key(q);
  if (row >= static_cast<int>(HTTP_API_INPUT_KEY_COUNT)) fuzz_fail_plain("a key beyond the table");

  DateTime d{};
  const int32_t offset = static_cast<int32_t>(message.size() % 1561) - 720;
  if (http_api_time_parse_timestamp(q, offset, &d)) {
    if (!datetime_validate_datetime(&d)) fuzz_fail_plain("a timestamp read is no valid date");
    const std::string shown = http_api_time_format(&d, 0);
    DateTime again{};
    if (!http_api_time_parse_timestamp(mg_str_n(shown.data(), shown.size()), 0, &again) ||
        http_api_time_format(&again, 0) != shown) {
      fuzz_fail_plain("a timestamp does not read back");
    }
  }
  int32_t zone = 0;
  if (http_api_time_parse_timezone(q, &zone) && (zone < -720 || zone > 840))
    fuzz_fail_plain("a time zone out of range");
  unsigned volume = 0;
  if (http_api_audio_parse_volume(q, &volume) && volume > 100) fuzz_fail_plain("a volume over 100");
  std::string file;
  if (http_api_audio_file_path(m, q, &file)) check_path(file);
  return 0;
}
