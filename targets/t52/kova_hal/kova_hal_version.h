#pragma once

#include "version/version.h"

// The firmware's build record.
const Version* kova_hal_version_get_firmware_version(void);
