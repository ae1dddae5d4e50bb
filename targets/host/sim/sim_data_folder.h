// The data folder: the chip's and the card's state between runs, held by one
// run at a time through a lock file in it.
#pragma once

#include <string>

#include "sim_options.h"

constexpr const char* kSimCardImage = "card.img";
// A new card is set up on this image, renamed to kSimCardImage only once
// the setup has completed.
constexpr const char* kSimNewCardImage = "card.img.new";

// The path of `name` in the data folder.
std::string sim_data_folder_path(const SimOptions& o, const char* name);
// The data folder exists, is a folder, can be written, and is this run's
// alone. Returns the lock's descriptor (kept open for the run, and shared
// with the firmware's child), or -1 after saying why.
int sim_data_folder_take(const SimOptions& o);
