// The simulator's card script (--card-input): the memory card pulled out of
// its slot and put back at device times the file fixes, one line each
// ("@MS card pull", "@MS card insert").
#pragma once

#include <string>

// With the kernel set up: starts reading the file; false when it cannot.
bool sim_card_start_script(const std::string& path);
