// The device-information report: fixed keys about the firmware, the USB
// network's MAC address and the chip's unique id, each handed to a callback.
#pragma once

#include <cstdint>

#include "toolbox/property/property.h"

// Each key is formed from its parts joined by `sep` ("u5_firmware_commit"
// with '_'); `last` is false for every key. Nothing without a build record.
void kova_hal_info_get(PropertyValueCallback out, char sep, void* context);
void kova_hal_info_get_api_version(uint16_t* major, uint16_t* minor);
