// The setup of a new memory card, when the host asks for it at a boot (the
// simulator does on the first start of a data folder): the card is
// partitioned and formatted by the storage service, as "storage mkfs /"
// does, the files the host hands over (the simulator's generated assets)
// are written onto it, and the result is reported to the host, which ends
// the boot. A card that has its file system may get files alone (settings
// that the simulator's options put on it before a boot).
//
// The board's start code attaches it before the firmware starts: a start
// hook of the loader, and, in a setup boot, the card driver's setup
// (kova_hal_sdmmc_setup_begin), so that services that read the card's
// assets at their start wait through the card driver until the files are
// written. In a setup boot the setup's end ends the boot too, so they wait
// to the end; at every other boot the hook does nothing.
#pragma once

// Before the firmware starts.
void card_setup_attach(void);

// Start hook.
void card_setup_on_system_start(void);
