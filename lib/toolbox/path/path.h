// Path text functions over KovaString. Paths use "/" as the separator; a
// path's white space at either end (space, tab, line feed, carriage return)
// is never part of it. Null arguments stop the system with a failed check.
#pragma once

#include <cstddef>

#include "kova/core/string.h"

// Trims white space from both ends, then every trailing "/" ("/" becomes "").
void path_cleanup(KovaString* path);

// Cleans `path`, trims white space and then "/" from both ends of `suffix`,
// and appends "/" and the suffix.
void path_append(KovaString* path, const char* suffix);

// `out_path` = `path`, then path_append(out_path, suffix).
void path_concat(const char* path, const char* suffix, KovaString* out_path);

// The cleaned path cut before its last "/" ("/ext" gives "", "/ext/a/b"
// gives "/ext/a"); a path without "/" stays as cleaned.
void path_extract_dirname(const char* path, KovaString* dirname);

// The text after the last "/" (the whole path when there is none). With
// `trim_ext` the name loses the text from its last "." on, unless that "."
// starts the name (".hidden" stays).
void path_extract_filename(const KovaString* path, KovaString* filename, bool trim_ext);

// The text after the last "/" up to the name's last "." (to the end when the
// name holds no ".").
void path_extract_filename_no_ext(const char* path, KovaString* filename);

// Copies the extension, dot included (".ths"), into `ext`: at most
// `ext_len_max` - 1 characters, always terminated. When the name after the
// last "/" holds no ".", `ext` is left unchanged. `ext_len_max` 0 is a
// failed check.
void path_extract_extension(const KovaString* path, char* ext, size_t ext_len_max);
