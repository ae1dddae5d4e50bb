// The update directory (a JSON file on the update server): "channels", each
// {"id", "versions"}, each version {"version", "files"}, each file
// {"target", "type", "url", "sha256"}. The entry chosen is that of the last
// version in the channel with a file for this target of type "update_tar".
#pragma once

#include <cstddef>

#include "kova/core/string.h"
#include "storage/client/storage.h"

// A directory larger than this is refused unread.
constexpr size_t UPDATE_DIRECTORY_MAX_SIZE = 64 * 1024;

typedef struct {
  KovaString* url;
  KovaString* id;  // the channel's id
  KovaString* version;
  KovaString* sha256;
} ParseUpdateJson;

ParseUpdateJson* update_checker_json_alloc(void);
void update_checker_json_free(ParseUpdateJson* parse);
// Parses `size` bytes of directory text; true when an entry was chosen
// (then `parse` holds it; otherwise it is left as it was). `target` is the
// hardware target as text ("t52").
bool update_checker_json_parse(ParseUpdateJson* parse, const char* text, size_t size, const char* channel,
                               const char* target);
// Whether the directory's `offered` version lies above the `running` one.
// A version is numbers separated by dots, with an optional leading "v" and
// anything after a "-" or "+" set aside ("1.2.3-4-gabcdef" is 1.2.3); missing
// numbers count as 0. An offered text that is no version is never newer; a
// running one that is none (a build named by its commit) is older than every
// version.
bool update_checker_version_is_newer(const char* offered, const char* running);
// The same for the file at `path`, refused when larger than the cap.
bool update_checker_json_parse_file(ParseUpdateJson* parse, Storage* storage, const char* path, const char* channel,
                                    const char* target);
