// /api/name: GET {"name":"..."} (escaped for JSON), POST a body
// {"name":"..."} through the device name service; other methods 405.
#pragma once

#include "mongoose.h"

bool http_api_name_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm, void* context);
