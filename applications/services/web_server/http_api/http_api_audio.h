// /api/audio: "play" POST (?app_id=&path=, a sound file under
// "/ext/assets/APP_ID/"), "play" DELETE (stop), "volume" GET and POST
// (?volume=0..100 per cent).
#pragma once

#include <string>

#include "mongoose.h"

// The sound file of an application's assets, or false when `app_id` is not
// one plain path component or `path` has an empty, "." or ".." component
// (or a control byte or backslash anywhere).
bool http_api_audio_file_path(struct mg_str app_id, struct mg_str path, std::string* file);
// A volume text: digits only, at most 100.
bool http_api_audio_parse_volume(struct mg_str text, unsigned* percent);

void* http_api_audio_alloc(void);
