// The storage and assets areas' readers of request text: the path rule that
// keeps every request inside "/ext" and the assets area's application ids.
// Kept apart so they can be tested and fuzzed on their own.
//
// The card's file system ignores letter case, drops trailing dots and
// spaces, takes "\" as a separator, skips doubled separators and answers
// 8.3 aliases ("APPS_D~1"), so one file has many names. The path rule
// refuses every form but the plain one; the list of files kept from remote
// peers (toolbox/trust_files) matches the aliases.
#pragma once

#include <string>

#include "mongoose.h"

// A storage path as the storage and assets areas take it: one trailing "/"
// dropped, then "/ext" or "/ext/" followed by names separated by single
// "/", none empty, "." or "..", none ending in "." or " ", and no "\" or
// control byte anywhere. True with the plain path in `out`.
bool http_storage_path_parse(struct mg_str text, std::string* out);
// An application id of the assets area: one name that passes the path rule
// below "/ext/assets" (not empty, no "/" or "\", not "." or "..").
bool http_assets_app_id_is_valid(struct mg_str app_id);
