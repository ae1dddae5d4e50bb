#pragma once

// The boot-time update path, run by main instead of the kernel when the boot
// mode is Update (already set back to Normal): reads the card with the file
// system library directly, follows the pointer file to the manifest, loads
// the stage program it names into SRAM, checks its CRC32 and jumps to it.
// Returns when anything fails; main then resets into a normal boot.
void platform_boot_to_update(void);
