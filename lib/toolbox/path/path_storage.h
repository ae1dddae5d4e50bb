// Path functions that need the storage service.
#pragma once
#include "storage/client/storage.h"

// Makes the directory and every missing parent; the roots "/ext" and "/bkp"
// are never created.
FS_Error path_recursive_create_dir(Storage* storage, const char* path);
