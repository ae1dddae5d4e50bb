// Start-up calls of hardware modules this build does not have yet: they
// stand in with the least the rest of the system needs (see
// kova_hal_standin.cpp). Each moves to its module's header when the module
// arrives.
#pragma once

void kova_hal_sai_init(void);
