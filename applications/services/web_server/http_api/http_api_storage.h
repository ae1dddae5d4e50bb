// The storage area (/api/storage: write, read, remove, mkdir, list, status)
// and the assets area (/api/assets/upload: POST and DELETE) of the API.
//
// How it works. Each area's context is the list of its own routes, which
// its two handlers dispatch over at header time and at request time. A
// write or upload takes its body at header time and streams it into a
// temporary file; only once the whole body has been written does it take
// the old file's place, in one step on the card, so a cut connection, a
// full card (507) or a power cut leaves the old file or the new one whole. Every path keeps to the rule of
// http_api_storage_path.h; files that hold secrets are neither served nor
// replaced; "/ext" itself is emptied only with "confirm=yes".
#pragma once

#include "mongoose.h"

#define HTTP_STORAGE_TEMP_DIR "/data/uploads"

// Context: the storage routes; stale temporary files of an earlier run go.
void* http_api_storage_alloc(void);
// Context: the assets routes; "/ext/assets" is made.
void* http_api_assets_alloc(void);
// Both areas dispatch with http_api_area.h.
