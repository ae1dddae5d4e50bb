// SlUpdater: uploads a firmware image into the radio co-processor through
// its own boot loader on USART2.
//
// How it works. A run resets the co-processor into its boot loader and
// answers the loader's text menu from the caller's thread, in an event loop
// of its own: bytes come from the port's receive interrupt through a stream
// buffer and are appended to the text not yet matched; each state waits for
// one prompt in that text, answers it with a key and moves on (leader 'U',
// baud change with auto-baud, image kind, slot, Kermit upload, install
// verdict). Text after a matched prompt stays for the next state, and the
// text kept while nothing matches is bounded. A periodic watchdog, restarted
// by every reception, ends the run when the loader stays quiet for 3 s (the
// install verdict gets its own, longer time-out). Meanwhile the link's error
// handling is off, since the co-processor does not run its normal firmware;
// every run ends with the co-processor reset into it and the handling on.
#pragma once

#include <cstdint>

#include "kova/core/string.h"

typedef enum : uint8_t {
  Si917BootloaderStateInit = 0,
  Si917BootloaderStateBoot = 1,
  Si917BootloaderStateChangeBaudRate = 2,
  Si917BootloaderStateChangeBaudRateNewLeader = 3,
  Si917BootloaderStateChangeBaudRateSuccess = 4,
  Si917BootloaderStateSetImageType = 5,
  Si917BootloaderStateSetImageSlot = 6,
  Si917BootloaderStateKermitInit = 7,
  Si917BootloaderStateKermitSend = 8,
  Si917BootloaderStateWaitInstall = 9,
  Si917BootloaderStateInstallSuccess = 10,
  Si917BootloaderStateInstallFail = 11,
} Si917BootloaderState;

typedef enum : uint8_t {
  Si917BootloaderModeDefault = 0,
  Si917BootloaderModeProbe = 1,
} Si917BootloaderMode;

typedef enum : uint8_t {
  SL_UPDATER_PROGRESS_PHASE_UPLOADING = 0,
  SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL = 1,
} SlUpdaterProgressPhase;

typedef void (*SlUpdaterProgressCallback)(SlUpdaterProgressPhase phase, uint8_t percent, void* context);

typedef struct SlUpdater SlUpdater;

SlUpdater* sl_updater_alloc(void);
void sl_updater_free(SlUpdater* updater);
void sl_updater_set_progress_callback(SlUpdater* updater, SlUpdaterProgressCallback callback, void* context);
// Uploads the image at `firmware_path`; true when the boot loader reported
// the install a success. `baud_throttle` indexes the loader's rate table
// (0: 921,600 baud ... 5: 9,600; 6 is taken as 5).
bool sl_updater_run(SlUpdater* updater, const char* firmware_path, bool is_stack_image, uint8_t install_timeout_seconds,
                    uint8_t baud_throttle);
// Reads the boot loader's version line into `version`, without changing
// its rate or uploading anything.
bool sl_update_probe(SlUpdater* updater, uint8_t baud_throttle, KovaString* version);
