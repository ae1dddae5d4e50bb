// The host platform's own start of the firmware: the start hooks that only
// the simulator runs (the new card's files, the console on standard input),
// each doing nothing unless the run asks for it. Before t52_main.
#pragma once

void host_start_add_hooks(void);
