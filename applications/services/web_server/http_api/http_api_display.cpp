/*
 * Drives the displays for the API: drawing goes through the canvas application, brightness
 * straight to the two display services. A draw is parsed first, then the canvas is found or
 * started, and only then are the elements handed over. Service records are opened for a single use
 * and closed again before the reply. The canvas's own record doubles as the sign that it is
 * running, and the loader's application name decides whether it may be started or stopped.
 */
#include "web_server/http_api/http_api_display.h"

#include <cstring>
#include <string>

#include "back_display/back_display.h"
#include "canvas_element/canvas_element.h"
#include "desktop/desktop.h"
#include "front_display/front_display.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "loader/loader.h"
#include "web_server/http_api/http_api_draw.h"

#define TAG "HttpApi"

namespace {

constexpr uint32_t kCanvasPollMs = 10;
// Lies outside 0 to 100, so it cannot collide with a percentage.
constexpr uint8_t kBrightnessAuto = 255;

const HttpHandler handlers_display[] = {
    {"draw", "POST", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_display_draw_callback,
     nullptr},
    {"draw", "DELETE", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr, api_display_delete_callback,
     nullptr},
    {"brightness", "GET", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr,
     api_display_get_brightness_callback, nullptr},
    {"brightness", "POST", HttpHandlerCustom, nullptr, nullptr, nullptr, nullptr, nullptr,
     api_display_set_brightness_callback, nullptr},
};

// The running application's name; empty when none runs.
std::string running_app_name() {
  auto* loader = static_cast<Loader*>(kova_record_open(RECORD_LOADER));
  KovaString* name = kova_string_alloc();
  std::string running;
  // Copied into a std::string, because the loader's text is freed just below.
  if (loader_get_application_name(loader, name)) running = kova_string_get_cstr(name);
  kova_string_free(name);
  kova_record_close(RECORD_LOADER);
  return running;
}

// The canvas runs, or has been asked for and started in time; otherwise
// the answer has gone.
bool canvas_running(mg_connection* c) {
  if (kova_record_exists(RECORD_CANVAS)) return true;
  // This application is not replaced by a draw; the client gets 423 and the desktop is never
  // asked.
  if (running_app_name() == "Tavo") {
    http_reply_error(c, 423, "Loader is busy with another app");
    return false;
  }
  auto* desktop = static_cast<Desktop*>(kova_record_open(RECORD_DESKTOP));
  // True says just that the request was accepted; the appearance of the canvas record is what
  // tells that it can be opened.
  const bool queued = desktop_replace_current_app(desktop, "canvas", "");
  kova_record_close(RECORD_DESKTOP);
  if (queued) {
    // Bounded: a canvas that never starts must not hold this thread (and
    // every connection) for good.
    for (uint32_t waited = 0; waited < kApiDisplayCanvasStartMs; waited += kCanvasPollMs) {
      // With 10 ms steps and a limit of 10000 ms this looks up to 1000 times. Only the delays are
      // counted, so the real wait can be slightly longer.
      if (kova_record_exists(RECORD_CANVAS)) return true;
      kova_delay_ms(kCanvasPollMs);
    }
    KOVA_LOG_E(TAG, "The canvas did not start");
  }
  // Reached when the desktop refused the request and when the wait ran out; the client sees the
  // same 503, and only the second case is logged.
  http_reply_error(c, 503, "Failed to load app");
  return false;
}

// A query value read into 5 bytes: absent (or longer than 4 characters,
// which counts as absent) gives false.
bool query_value(mg_http_message* hm, const char* name, char* buffer, size_t size) {
  return hm->query.len > 0 && mg_http_get_var(&hm->query, name, buffer, size) > 0;
}

// Reads `text` and hands the value to the display service of `record`.
bool set_brightness(const char* text, const char* record, void (*set)(void* service, uint8_t value)) {
  uint8_t value = 0;
  // Parsed before the record is opened, so a bad text never reaches the display service.
  if (!api_display_parse_brightness(text, &value)) return false;
  set(kova_record_open(record), value);
  kova_record_close(record);
  return true;
}

std::string brightness_text(uint8_t value) { return value == kBrightnessAuto ? "auto" : std::to_string(value); }

}  // namespace

void* api_display_alloc(void) {
  auto* ctx = new ApiDisplayCtx{};
  http_handlers_add_table(&ctx->handlers, handlers_display, std::size(handlers_display));
  return ctx;
}

// The table's rows carry no context hooks, so there is nothing to free besides the list itself. A
// row that gains a context needs it freed here first, as http_api_area_free does.
void api_display_free(void* context) { delete static_cast<ApiDisplayCtx*>(context); }

bool api_display_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void* context) {
  return http_handle_request(rest, &static_cast<ApiDisplayCtx*>(context)->handlers, c, hm);
}

bool api_display_draw_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void*) {
  if (rest.len != 0) return false;
  std::string app_id;
  CanvasElementsArray elements;
  // Parsing comes before the canvas check, so a malformed body cannot replace the running
  // application. When canvas_running returns false it has already replied, hence no else branch
  // for it.
  if (!http_api_draw_parse(hm->body, &app_id, &elements)) {
    http_reply_error(c, 400, "Bad Request");
  } else if (canvas_running(c)) {
    auto* canvas = static_cast<CanvasApp*>(kova_record_open(RECORD_CANVAS));
    const bool shown = canvas_elements_show(canvas, app_id.c_str(), &elements);
    kova_record_close(RECORD_CANVAS);
    if (shown) {
      http_reply_ok(c);
    } else {
      http_reply_error(c, 400, "Bad Request");
    }
  }
  // Reached on each branch, refused or shown, since the elements hold strings allocated while
  // parsing.
  canvas_elements_clear(&elements);
  return true;
}

bool api_display_delete_callback(struct mg_str rest, mg_connection* c, mg_http_message*, void*) {
  if (rest.len != 0) return false;
  // Another running application is left alone, and the answer is OK all the same, so a repeated
  // DELETE gets the same reply.
  if (running_app_name() == "Canvas") {
    auto* loader = static_cast<Loader*>(kova_record_open(RECORD_LOADER));
    loader_stop(loader);
    kova_record_close(RECORD_LOADER);
  }
  http_reply_ok(c);
  return true;
}

bool api_display_get_brightness_callback(struct mg_str rest, mg_connection* c, mg_http_message*, void*) {
  if (rest.len != 0) return false;
  auto* front = static_cast<FrontDisplaySrv*>(kova_record_open(RECORD_FRONT_DISPLAY));
  const uint8_t front_value = front_display_get_brightness_setting(front);
  kova_record_close(RECORD_FRONT_DISPLAY);
  auto* back = static_cast<BackDisplaySrv*>(kova_record_open(RECORD_BACK_DISPLAY));
  const uint8_t back_value = back_display_get_brightness(back);
  kova_record_close(RECORD_BACK_DISPLAY);
  // Both values go out as JSON strings, for example "front":"auto","back":"40". The temporary
  // strings live until the end of this statement, which keeps the c_str pointers valid for the
  // call.
  http_reply_data(c, "\"front\":\"%s\",\"back\":\"%s\"", brightness_text(front_value).c_str(),
                  brightness_text(back_value).c_str());
  return true;
}

bool api_display_set_brightness_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void*) {
  if (rest.len != 0) return false;
  char front_text[5];
  char back_text[5];
  const bool has_front = query_value(hm, "front", front_text, sizeof front_text);
  const bool has_back = query_value(hm, "back", back_text, sizeof back_text);
  // An overlong value counts as absent: "front=00050" alone ends here with 400, but beside
  // "back=20" it is passed over and the back display is set.
  if (!has_front && !has_back) {
    http_reply_error(c, 400, "Bad Request");
    return true;
  }
  // In this order: a valid "front" is set even when "back" is not valid.
  if (has_front && !set_brightness(front_text, RECORD_FRONT_DISPLAY, [](void* service, uint8_t value) {
        front_display_set_brightness(static_cast<FrontDisplaySrv*>(service), value);
      })) {
    http_reply_error(c, 400, "Bad Request");
    return true;
  }
  if (has_back && !set_brightness(back_text, RECORD_BACK_DISPLAY, [](void* service, uint8_t value) {
        back_display_set_brightness(static_cast<BackDisplaySrv*>(service), value);
      })) {
    http_reply_error(c, 400, "Bad Request");
    return true;
  }
  http_reply_ok(c);
  return true;
}

bool api_display_parse_brightness(const char* text, uint8_t* value) {
  if (std::strcmp(text, "auto") == 0) {
    *value = kBrightnessAuto;
    return true;
  }
  const size_t n = std::strlen(text);
  // At most four digits, so the number stays at or below 9999 and cannot overflow; "0100" is
  // accepted as 100.
  if (n == 0 || n > 4) return false;
  unsigned number = 0;
  for (size_t i = 0; i < n; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    number = number * 10 + unsigned(text[i] - '0');
  }
  // Must precede the narrowing to 8 bits, where 300 would turn into 44. It also refuses "255", so
  // only the word "auto" yields that value.
  if (number > 100) return false;
  *value = static_cast<uint8_t>(number);
  return true;
}
