// The setup of a new memory card, when the host asks for it at a boot (the
// simulator does on the first start of a data folder): the card is
// partitioned and formatted by the storage service, as "storage mkfs /"
// does, the files the host hands over (the simulator's generated assets)
// are written onto it, and the result is reported to the host, which ends
// the boot. A card that has its file system may get files alone (settings
// that the simulator's options put on it before a boot). On the device no
// setup is asked for and the start hook does nothing.
#pragma once

// Start hook.
void card_setup_on_system_start(void);

// Returns once the card is no longer being set up. Services that read the
// card's assets at their start call it first, so that they never look at a
// card still being made (its files come last). In a setup boot the setup's
// end ends the boot too, so they wait to the end; at every other boot it
// returns at once.
void card_setup_wait(void);
