// Who may use the device's services from the network: the web API's access
// settings, which the web server owns (its settings file, its routes), as the
// TCP console also follows them without depending on the web server.
//
// How it works. The web server publishes its mode and key after loading them
// and after every change, and registers its test of trusted addresses (the
// one its own gate asks). Readers in any thread ask for a verdict for a peer
// and compare a presented key here, in a critical section. Until anything is
// published access is disabled, and without a registered test only the
// loopback address is trusted.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
  RemoteAccessDisabled = 0,  // trusted addresses only
  RemoteAccessEnabled = 1,   // every client
  RemoteAccessKey = 2,       // trusted addresses, and clients with the key
} RemoteAccessMode;

typedef enum : uint8_t {
  RemoteAccessRefused = 0,
  RemoteAccessAllowed = 1,
  RemoteAccessNeedsKey = 2,
} RemoteAccessVerdict;

// An IPv4 address as lwIP keeps it (network byte order in a word).
typedef bool (*RemoteAccessTrustCallback)(uint32_t address);

// The longest key there may be.
constexpr size_t REMOTE_ACCESS_KEY_MAX = 10;

// The web server: its mode and key (the key only matters in mode key).
void remote_access_publish(RemoteAccessMode mode, const char* key, size_t length);
// The web server: its trusted-address test; null: the loopback address only.
void remote_access_set_trust(RemoteAccessTrustCallback callback);

bool remote_access_is_trusted(uint32_t address);
RemoteAccessVerdict remote_access_check(uint32_t address);
// In constant time for every key up to the longest.
bool remote_access_key_matches(const char* key, size_t length);
