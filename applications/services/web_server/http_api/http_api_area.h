// An API area whose context is the list of its own routes: its handlers
// dispatch the rest of the path over that list, at header time and at
// request time, one level per path segment.
#pragma once

#include <cstddef>

#include "web_server/web_server.h"

// The list of `rows`, in table order.
void* http_api_area_alloc(const HttpHandler* rows, size_t count);
void http_api_area_free(void* context);
bool http_api_area_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm, void* context);
bool http_api_area_hdr_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm, void* context);
