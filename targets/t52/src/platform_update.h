#pragma once

// The boot-time update path: returns when it did not jump into a stage program.
void platform_boot_to_update(void);
