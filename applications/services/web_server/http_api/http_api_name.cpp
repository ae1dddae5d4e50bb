/*
 * Reads or changes the device name through its service, whose record is open just for the request.
 * One string, text, carries the JSON-escaped name on a GET and the service's reason for refusal on
 * a failed POST.
 */
#include "web_server/http_api/http_api_name.h"

#include <cstdlib>

#include "device_name/device_name.h"
#include "kova/core/record.h"
#include "kova/core/string.h"
#include "web_server/web_server.h"

bool http_api_name_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void*) {
  if (rest.len != 0) return false;
  const bool get = mg_strcmp(hm->method, mg_str("GET")) == 0;
  if (!get && mg_strcmp(hm->method, mg_str("POST")) != 0) {
    http_reply_error(c, 405, "Method Not Allowed");
    return true;
  }
  auto* device_name = static_cast<DeviceName*>(kova_record_open(RECORD_DEVICE_NAME));
  KovaString* text = kova_string_alloc();
  if (get) {
    KovaString* name = kova_string_alloc();
    device_name_get(device_name, name);
    device_name_escape_json(kova_string_get_cstr(name), text);
    http_reply_raw(c, 200, "{\"name\":\"%s\"}\n", kova_string_get_cstr(text));
    kova_string_free(name);
  } else {
    int length = 0;
    // A body that is not JSON as a whole is refused before "$.name" is looked up. The name comes
    // back as a heap copy, freed below, or null when absent or not a string.
    char* name = mg_json_get(hm->body, "$", &length) >= 0 ? mg_json_get_str(hm->body, "$.name") : nullptr;
    if (name == nullptr) {
      http_reply_error(c, 400, "Bad Request");
    } else if (device_name_set(device_name, name, text)) {
      http_reply_ok(c);
    } else {
      http_reply_error(c, 400, kova_string_get_cstr(text));
    }
    free(name);
  }
  kova_string_free(text);
  kova_record_close(RECORD_DEVICE_NAME);
  return true;
}
