// CRC-32 of a storage file.
#pragma once
#include <cstdint>
#include "storage/client/storage.h"

// Progress in percent of the file's size.
typedef void (*FileCrcProgressCb)(uint8_t progress, void* context);

// The file must be open (a failed check otherwise); it is read from its
// start and stays open where the reading stopped.
uint32_t crc32_calc_file(File* file, FileCrcProgressCb progress_cb, void* context);
