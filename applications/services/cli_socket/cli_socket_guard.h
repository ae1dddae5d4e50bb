// Wrong console keys, counted by address: after kCliSocketKeyTries wrong
// keys from one address, in one connection or several, the address is
// refused for kCliSocketLockoutMs of device time, twice as long after each
// further round up to kCliSocketLockoutMaxMs, so that a guesser gets a few
// tries a minute however many connections it opens. A right key forgets
// the address. A few addresses are remembered; a new one takes the place of
// the one heard from longest ago. lwIP's worker only: no lock.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kCliSocketLockoutMs = 60'000;
constexpr uint32_t kCliSocketLockoutMaxMs = 16 * 60'000;
constexpr size_t kCliSocketGuardAddresses = 8;

// True while `address` is refused; `now` is kova_get_tick().
bool cli_socket_guard_refuses(uint32_t address, uint32_t now);
// Counts a wrong key from `address`; true when the address is refused from now.
bool cli_socket_guard_wrong_key(uint32_t address, uint32_t now);
// A right key from `address`.
void cli_socket_guard_right_key(uint32_t address);
// Forgets every address (a test's fresh start).
void cli_socket_guard_reset(void);
