// The display area of the API, below /api/display: "draw" POST places texts
// and images through the canvas application (starting it through the
// desktop when it does not run), "draw" DELETE ends the canvas,
// "brightness" GET and POST read and set both displays' brightness.
#pragma once

#include "mongoose.h"
#include "web_server/web_server.h"

typedef struct {
  HttpHandlersList handlers;
} ApiDisplayCtx;

// How long a draw waits for the canvas the desktop was asked to start.
constexpr uint32_t kApiDisplayCanvasStartMs = 10000;

void* api_display_alloc(void);
void api_display_free(void* context);
bool api_display_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm, void* context);

bool api_display_draw_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm, void* context);
bool api_display_delete_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm,
                                 void* context);
bool api_display_get_brightness_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm,
                                         void* context);
bool api_display_set_brightness_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm,
                                         void* context);

// A brightness query value: "auto" is 255, otherwise 0 to 100 in decimal
// digits; false for anything else.
bool api_display_parse_brightness(const char* text, uint8_t* value);
