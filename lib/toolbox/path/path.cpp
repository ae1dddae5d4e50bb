/*
 * Cleans, joins and splits path text. Joining rests on cleaning: path_concat goes through
 * path_append, which calls path_cleanup, so the slashes already at the joint are dropped before
 * one is put in. The functions that take out a name or an extension share name_of and read the
 * path as given, without cleaning it, so a path ending in "/" has an empty name.
 */
#include "toolbox/path/path.h"

#include <algorithm>
#include <string_view>

#include "kova/core/check.h"

namespace {

constexpr const char* kWhiteSpace = " \n\r\t";

void remove_trailing_slashes(KovaString* path) {
  size_t size = kova_string_size(path);
  while (size > 0 && kova_string_get_char(path, size - 1) == '/') size--;
  kova_string_left(path, size);
}

// The name part: what follows the last "/".
std::string_view name_of(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void path_cleanup(KovaString* path) {
  kova_check(path != nullptr);
  // White space goes first: in "/ext/ " the slash only becomes the last character once the space
  // is gone.
  kova_string_trim(path, kWhiteSpace);
  remove_trailing_slashes(path);
}

void path_append(KovaString* path, const char* suffix) {
  kova_check(path != nullptr && suffix != nullptr);
  // Copied before `path` changes: the suffix may be text inside it.
  KovaString* clean_suffix = kova_string_alloc_set_str(suffix);
  // The root "/" is cleaned to "", so appending "a" to it gives "/a", not "//a".
  path_cleanup(path);
  kova_string_trim(clean_suffix, kWhiteSpace);
  kova_string_trim(clean_suffix, "/");
  kova_string_cat_printf(path, "/%s", kova_string_get_cstr(clean_suffix));
  kova_string_free(clean_suffix);
}

void path_concat(const char* path, const char* suffix, KovaString* out_path) {
  kova_check(path != nullptr && suffix != nullptr && out_path != nullptr);
  // Built apart first: either text may lie inside `out_path`.
  KovaString* result = kova_string_alloc_set_str(path);
  path_append(result, suffix);
  kova_string_move(out_path, result);
}

void path_extract_dirname(const char* path, KovaString* dirname) {
  kova_check(path != nullptr && dirname != nullptr);
  kova_string_set_str(dirname, path);
  // Without this, "/ext/a/" would be cut at its final slash and give "/ext/a" instead of "/ext".
  path_cleanup(dirname);
  size_t slash = kova_string_search_rchar(dirname, '/', 0);
  if (slash != KOVA_STRING_FAILURE) kova_string_left(dirname, slash);
}

void path_extract_filename(const KovaString* path, KovaString* filename, bool trim_ext) {
  kova_check(path != nullptr && filename != nullptr);
  const char* text = kova_string_get_cstr(path);
  std::string_view name = name_of(text);
  if (trim_ext) {
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  }
  // The view points into the path's own text, so the pointer difference is the index where the
  // name starts: 5 for "/ext/a.txt".
  kova_string_set_n(filename, path, static_cast<size_t>(name.data() - text), name.size());
}

void path_extract_filename_no_ext(const char* path, KovaString* filename) {
  kova_check(path != nullptr && filename != nullptr);
  std::string_view name = name_of(path);
  // Only a "." inside the name counts: one in a directory part would cut
  // before the name's start.
  size_t dot = name.rfind('.');
  // A leading dot is no exception here: ".hidden" gives an empty name, where path_extract_filename
  // keeps it whole.
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  // Built apart first: `path` may point into `filename`.
  KovaString* result = kova_string_alloc_printf("%.*s", static_cast<int>(name.size()), name.data());
  kova_string_move(filename, result);
}

void path_extract_extension(const KovaString* path, char* ext, size_t ext_len_max) {
  kova_check(path != nullptr && ext != nullptr && ext_len_max > 0);
  std::string_view name = name_of(kova_string_get_cstr(path));
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return;
  std::string_view extension = name.substr(dot);
  // One place is kept for the terminator: with `ext_len_max` 4, ".html" is copied as ".ht".
  size_t length = std::min(extension.size(), ext_len_max - 1);
  extension.copy(ext, length);
  ext[length] = '\0';
}
