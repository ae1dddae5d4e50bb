/*
 * Walks a directory tree with one file handle and a stack of counters instead of a handle per
 * level. dir_walk_open sets the starting path, each dir_walk_read returns the next kept entry
 * through walk_next, and dir_walk_close clears the position for another walk. The current path,
 * the entry count and the stack change together on every descent and return; if they disagreed,
 * the walk would resume at the wrong entry.
 */
#include "storage/client/dir_walk.h"

#include <cstring>
#include <vector>

#include "kova/core/check.h"

struct DirWalk {
  File* file;
  KovaString* path;
  // One count for each directory above the current one: how many of its entries had been read at
  // the descent.
  std::vector<uint32_t> index_list;
  uint32_t current_index;
  bool recursive;
  DirWalkFilterCb filter_cb;
  void* filter_context;
};

namespace {

constexpr uint16_t kNameSize = 256;

// "/ext/a/b" becomes "/ext/a"; a path without a slash stays as it is.
void cut_last_component(KovaString* path) {
  size_t slash = kova_string_search_rchar(path, '/', 0);
  if (slash != KOVA_STRING_FAILURE) kova_string_left(path, slash);
}

DirWalkResult walk_next(DirWalk* w, KovaString* return_path, FileInfo* fileinfo, char* name) {
  while (true) {
    FileInfo info{};
    if (storage_dir_read(w->file, &info, name, kNameSize)) {
      w->current_index++;
      // The filter decides only what is returned. A directory it drops is still entered when the
      // walk is recursive.
      bool keep = !w->filter_cb || w->filter_cb(name, &info, w->filter_context);
      if (keep) {
        // Built before the descent below, which appends this name to the path.
        if (return_path) kova_string_printf(return_path, "%s/%s", kova_string_get_cstr(w->path), name);
        if (fileinfo) *fileinfo = info;
      }
      if (file_info_is_dir(&info) && w->recursive) {
        // The count already includes the subdirectory itself, so the return lands behind it and
        // does not enter it again.
        w->index_list.push_back(w->current_index);
        w->current_index = 0;
        storage_dir_close(w->file);
        kova_string_cat_printf(w->path, "/%s", name);
        storage_dir_open(w->file, kova_string_get_cstr(w->path));
      }
      if (keep) return DirWalkOK;
      continue;
    }
    // The end of a directory is reported as FSE_NOT_EXIST; any other error ends the read as a
    // failure.
    if (storage_file_get_error(w->file) != FSE_NOT_EXIST) return DirWalkError;
    if (w->index_list.empty()) return DirWalkLast;
    const uint32_t saved = w->index_list.back();
    w->index_list.pop_back();
    w->current_index = 0;
    storage_dir_close(w->file);
    cut_last_component(w->path);
    storage_dir_open(w->file, kova_string_get_cstr(w->path));
    // With entries a, sub, b the saved count is 2: a and sub are read again and dropped, and the
    // outer loop goes on with b.
    while (w->current_index < saved) {
      // The parent now has fewer entries than were counted, so the old place cannot be found.
      if (!storage_dir_read(w->file, &info, name, kNameSize)) return DirWalkError;
      w->current_index++;
    }
  }
}

}  // namespace

DirWalk* dir_walk_alloc(Storage* storage) {
  kova_check(storage);
  auto* w = new DirWalk{};
  w->file = storage_file_alloc(storage);
  w->path = kova_string_alloc();
  w->recursive = true;
  return w;
}

void dir_walk_free(DirWalk* dir_walk) {
  kova_check(dir_walk);
  storage_file_free(dir_walk->file);
  kova_string_free(dir_walk->path);
  delete dir_walk;
}

void dir_walk_set_recursive(DirWalk* dir_walk, bool recursive) {
  kova_check(dir_walk);
  dir_walk->recursive = recursive;
}

void dir_walk_set_filter_cb(DirWalk* dir_walk, DirWalkFilterCb cb, void* context) {
  kova_check(dir_walk);
  dir_walk->filter_cb = cb;
  dir_walk->filter_context = context;
}

bool dir_walk_open(DirWalk* dir_walk, const char* path) {
  kova_check(dir_walk && path);
  // The stack is not cleared here but in dir_walk_close, so close a walk before opening the next.
  kova_string_set_str(dir_walk->path, path);
  dir_walk->current_index = 0;
  return storage_dir_open(dir_walk->file, path);
}

DirWalkResult dir_walk_read(DirWalk* dir_walk, KovaString* return_path, FileInfo* fileinfo) {
  kova_check(dir_walk);
  auto* name = static_cast<char*>(malloc(kNameSize));
  DirWalkResult result = walk_next(dir_walk, return_path, fileinfo, name);
  free(name);
  return result;
}

FS_Error dir_walk_get_error(DirWalk* dir_walk) {
  kova_check(dir_walk);
  return storage_file_get_error(dir_walk->file);
}

// The recursive flag and the filter survive a close and apply to the next walk.
void dir_walk_close(DirWalk* dir_walk) {
  kova_check(dir_walk);
  if (storage_file_is_open(dir_walk->file)) storage_dir_close(dir_walk->file);
  dir_walk->index_list.clear();
  kova_string_reset(dir_walk->path);
  dir_walk->current_index = 0;
}
