// The host platform's own start of the firmware: attaches the host build's
// firmware-side modules (targets/host/board/firmware), the start hooks that
// only the simulator runs (the new card's files, the console on standard
// input), each doing nothing unless the run asks for it, and the card
// driver's setup in a boot that sets a new card up. Before t52_main.
#pragma once

void host_start_add_hooks(void);
