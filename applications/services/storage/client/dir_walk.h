// DirWalk: reads a directory's entries one by one and, when recursive,
// descends into each subdirectory as it meets it (pre-order: a directory's
// own entry comes before its contents). Only one directory is open at a
// time; on the way back up the parent is reopened and re-read up to the
// saved entry count, so a parent that changes during the walk shifts it.
// It is part of the storage client, whose recursive copy walks with it.
#pragma once
#include <cstdint>
#include "kova/core/string.h"
#include "storage/client/storage.h"

typedef struct DirWalk DirWalk;

typedef enum : uint8_t {
  DirWalkOK = 0,     // an entry was returned
  DirWalkError = 1,  // see dir_walk_get_error
  DirWalkLast = 2,   // the walk is complete
} DirWalkResult;

// True keeps the entry.
typedef bool (*DirWalkFilterCb)(const char* name, FileInfo* fileinfo, void* context);

DirWalk* dir_walk_alloc(Storage* storage);
void dir_walk_free(DirWalk* dir_walk);
// Recursive by default.
void dir_walk_set_recursive(DirWalk* dir_walk, bool recursive);
void dir_walk_set_filter_cb(DirWalk* dir_walk, DirWalkFilterCb cb, void* context);
bool dir_walk_open(DirWalk* dir_walk, const char* path);
// `return_path` ("dir/name") and `fileinfo` may be null.
DirWalkResult dir_walk_read(DirWalk* dir_walk, KovaString* return_path, FileInfo* fileinfo);
FS_Error dir_walk_get_error(DirWalk* dir_walk);
// Closes the walk; it can be opened again.
void dir_walk_close(DirWalk* dir_walk);
