// The text form of a digest: lower-case hexadecimal, two digits a byte, no
// separator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova/core/string.h"

void digest_to_hex_string(const uint8_t* digest, size_t size, KovaString* output);
