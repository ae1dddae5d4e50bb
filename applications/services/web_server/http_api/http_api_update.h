// POST /api/update: an update bundle as the raw body, streamed to
// /ext/update/upload.tar, unpacked into /ext/update/<name> (query "name",
// default "firmware"), checked and staged; the device resets into the
// boot-time update path once the answer has gone and the connection closed.
// One update operation at a time: another is answered 409.
#pragma once

#include "mongoose.h"

bool http_api_update_hdr_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm,
                                  void* context);
