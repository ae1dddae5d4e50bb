#include "src/platform_update.h"

#include "kova/core/log.h"

// The update bundle path comes with the firmware update work; until then a
// boot in update mode finds nothing to install and resets into a normal boot.
void platform_boot_to_update(void) {}
