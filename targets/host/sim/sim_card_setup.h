#pragma once

// On the first start with a new card, the simulator partitions and formats
// it with the firmware's own storage routine (what "storage mkfs" does): a
// controller thread waits for the storage service, asks it from a firmware
// thread, and ends the run with 0 on success or 3 on failure.
void sim_card_setup_start();
