// The chip's true random number generator (RNG).
//
// How it works. While RNGEN is set and the RNG is clocked, a new 32-bit word
// is ready (DRDY) a few microseconds after the last one was read. In virtual
// time the words come from a generator seeded with the chip's unique id, so
// every run is the same; in real time from the host's entropy. Tests may
// queue the next words and inject a seed error, which stays (SECS) until the
// firmware clears SEIS and reads 12 words.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "soc/host_chip_bus.h"

extern HostPeripheral host_chip_rng;
enum HostRngReg : uint32_t { HostRngCr, HostRngSr, HostRngDr, HostRngRegCount };
constexpr uint32_t kRngCrRngEn = 1u << 2;
constexpr uint32_t kRngSrDrdy = 1u << 0;
constexpr uint32_t kRngSrCecs = 1u << 1;
constexpr uint32_t kRngSrSecs = 1u << 2;
constexpr uint32_t kRngSrCeis = 1u << 5;
constexpr uint32_t kRngSrSeis = 1u << 6;
// RCC CCIPR2: the RNG's kernel clock (HSI48 0).
constexpr uint32_t kRccCcipr2RngSelShift = 12;  // 2 bits

// For tests.
void host_chip_rng_queue(std::initializer_list<uint32_t> words);
void host_chip_rng_inject_seed_error();
// Words read from the data register since the chip was configured.
uint32_t host_chip_rng_words_read();
