// A download's file on the card, only below "/ext" or "/bkp": made anew
// (missing directories created, an old file replaced) and written chunk by
// chunk; removed again when the download fails.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct FetchFileSave FetchFileSave;

// Null (with the reason logged) for a path outside the two roots, with a
// ".." component, or that cannot be made.
FetchFileSave* fetch_file_save_alloc(const char* path);
// The whole chunk or false.
bool fetch_file_save_write(FetchFileSave* sink, const uint8_t* data, size_t size);
// Closes and removes the file.
void fetch_file_save_remove(FetchFileSave* sink);
void fetch_file_save_free(FetchFileSave* sink);
