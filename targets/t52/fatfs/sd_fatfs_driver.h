// The block driver between the file-system library and the card host: all
// volumes are partitions of physical drive 0, the one card.
#pragma once

#include <cstdint>

// Links a volume to the card and writes its prefix ("0:/", "1:/") into `path`
// (4 bytes).
void fatfs_init(char* path, uint8_t logical_unit_number);
