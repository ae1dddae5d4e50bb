// Names of interrupt sources, for crash reports.
#pragma once

#include <cstdint>

// The name of the interrupt with this exception number, or null.
const char* kova_hal_interrupt_get_name(uint32_t exception_number);
