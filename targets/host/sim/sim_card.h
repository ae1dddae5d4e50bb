// The simulator's card script (--card-input): the memory card pulled out of
// its slot and put back at device times the file fixes, one line each
// ("@MS card pull", "@MS card insert").
#pragma once

#include <cstdint>
#include <string>

// With the kernel set up: starts reading the file; false when it cannot.
bool sim_card_start_script(const std::string& path);

// Whether the card image at `path` can be the card its data folder had: at
// least `least_mib` MiB, and as long as the partitions its table records. An
// image cut short (a copy that stopped, a full disk) is neither mounted nor
// formatted by the device, which would then ask to format it at every boot.
// False with the reason in `problem`; an absent or empty image (a new card)
// is whole.
bool sim_card_image_whole(const std::string& path, uint64_t least_mib, std::string* problem);
