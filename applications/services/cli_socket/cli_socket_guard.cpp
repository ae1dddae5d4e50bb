/*
 * Keeps a fixed table of addresses and judges refusals by the ticks callers pass in. A wrong key
 * finds or makes an entry and counts towards a lockout; the refusal check just reads it, so an
 * expired lockout stays marked until the next wrong key. A right key empties the entry, lockout
 * history included.
 */
#include "cli_socket/cli_socket_guard.h"

#include <algorithm>
#include <array>

#include "cli_socket/cli_socket.h"
#include "kova/core/kernel.h"

namespace {

struct GuardEntry {
  bool used;
  uint32_t address;
  uint32_t wrong;   // wrong keys since the last lockout
  uint32_t rounds;  // lockouts so far
  uint32_t until;   // refused before this tick, while `locked`
  bool locked;
  uint32_t last;  // tick of the last wrong key
};

std::array<GuardEntry, kCliSocketGuardAddresses> g_entries;

GuardEntry* find(uint32_t address) {
  for (GuardEntry& entry : g_entries) {
    if (entry.used && entry.address == address) return &entry;
  }
  return nullptr;
}

// The signed difference survives tick wrap-around while the ticks are less than 2^31 apart:
// 0xFFFFFFF0 is before 0x10 (-32).
bool before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

GuardEntry* take(uint32_t address, uint32_t now) {
  if (GuardEntry* entry = find(address)) return entry;
  auto unused = std::find_if(g_entries.begin(), g_entries.end(), [](const GuardEntry& e) { return !e.used; });
  // With no free entry, the largest unsigned age since `last` loses its place.
  GuardEntry* entry =
      unused != g_entries.end()
          ? &*unused
          : &*std::min_element(g_entries.begin(), g_entries.end(),
                               [now](const GuardEntry& a, const GuardEntry& b) { return now - a.last > now - b.last; });
  *entry = GuardEntry{true, address, 0, 0, 0, false, now};
  return entry;
}

}  // namespace

bool cli_socket_guard_refuses(uint32_t address, uint32_t now) {
  const GuardEntry* entry = find(address);
  return entry != nullptr && entry->locked && before(now, entry->until);
}

bool cli_socket_guard_wrong_key(uint32_t address, uint32_t now) {
  GuardEntry* entry = take(address, now);
  entry->last = now;
  // Wrong keys during a lockout neither count nor lengthen it.
  if (entry->locked && before(now, entry->until)) return true;
  entry->locked = false;
  if (++entry->wrong < static_cast<uint32_t>(kCliSocketKeyTries)) return false;
  entry->wrong = 0;
  // Rounds 0, 1 and 2 give 60, 120 and 240 s; from round 4 on it stays 960 s, and the capped shift
  // cannot overflow.
  const uint32_t shift = std::min<uint32_t>(entry->rounds, 4);
  entry->rounds++;
  const uint32_t ms = std::min(kCliSocketLockoutMs << shift, kCliSocketLockoutMaxMs);
  entry->until = now + kova_ms_to_ticks(ms);
  entry->locked = true;
  return true;
}

void cli_socket_guard_right_key(uint32_t address) {
  if (GuardEntry* entry = find(address)) *entry = GuardEntry{};
}

void cli_socket_guard_reset(void) { g_entries.fill(GuardEntry{}); }
