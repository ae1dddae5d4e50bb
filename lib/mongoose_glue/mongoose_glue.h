// The system's side of the web library: its clock (the tick count), its
// random source (the hardware generator), its log lines (straight to the
// log output, under the library's own level) and the file-system table
// over the storage service that the server's file serving and uploads use.
#pragma once

#include "mongoose.h"

// Installs the clock, random source and log as the library's hooks
// (mg_hooks_set); each user of the library calls it before its first
// manager, and a second call changes nothing. While the log's level is
// none, the library's level is set to none as well.
void mongoose_glue_init(void);

// Stat, list, open, close, read, write, seek, rename, remove, mkdir over the
// record "storage"; a handle is a storage File.
extern struct mg_fs mg_fs_tessand;

struct mg_fs* http_fs_get(void);

// A whole file of 1 to `max_size` bytes read through that table: a heap
// copy with a zero after it (free it with free) and its size in *size;
// null when the file is missing, empty, larger or cannot be read whole.
char* http_fs_read_file(const char* path, size_t max_size, size_t* size);
