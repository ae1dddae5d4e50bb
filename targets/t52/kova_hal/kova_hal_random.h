// Random numbers from the chip's true random number generator, behind one
// mutex: threads only. The generator is switched on only inside a call.
#pragma once

#include <cstddef>
#include <cstdint>

// Clock on, HSI48 as its kernel clock, the mutex; seeds srand() with one word.
void kova_hal_random_init(void);
uint32_t kova_hal_random_get(void);
// Crashes on null or a length of 0.
void kova_hal_random_fill_buf(uint8_t* buf, uint32_t len);
// The TLS library's external entropy source: always 0 (success).
extern "C" int mbedtls_psa_external_get_random(void* context, uint8_t* output, size_t output_size,
                                               size_t* output_length);
