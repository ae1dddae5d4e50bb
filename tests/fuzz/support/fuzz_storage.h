// The storage service over an in-memory card, formatted once at boot, for
// the targets that read files from the card.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "storage/client/storage.h"
#include "storage_files.h"

// Boots the runtime with the hardware modules, the card and "StorageSrv",
// and makes the card's file systems.
void fuzz_storage_boot();

// Every entry below `root` ("" for folders, else the content), but not
// those below `except`.
std::map<std::string, std::string> fuzz_storage_snapshot(Storage* storage, const std::string& root,
                                                         const std::string& except);
