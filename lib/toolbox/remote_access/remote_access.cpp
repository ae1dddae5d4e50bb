/*
 * Keeps the published access mode, key and trust callback in one global record and answers checks
 * against it. The record is read and written under Locked, so a reader never sees a new mode with
 * a half-copied key. remote_access_check asks about trust first and looks at the mode only for
 * other peers; a verdict that a key is needed is settled by remote_access_key_matches.
 */
#include "toolbox/remote_access/remote_access.h"

#include <cstring>

#include "kova/core/check.h"

namespace {

struct State {
  RemoteAccessMode mode = RemoteAccessDisabled;
  // Not terminated: a key may fill the whole array, so `key_length` alone marks its end.
  char key[REMOTE_ACCESS_KEY_MAX];
  size_t key_length = 0;
  RemoteAccessTrustCallback trust = nullptr;
};

State g_state;

// Every use is a few bytes' work: a critical section, which needs nothing
// made first, whichever thread comes first.
class Locked {
 public:
  Locked() : info_(__kova_critical_enter()) {}
  ~Locked() { __kova_critical_exit(info_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  __KovaCriticalInfo info_;
};

bool is_loopback(uint32_t address) {
  const auto* b = reinterpret_cast<const uint8_t*>(&address);
  return b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1;
}

}  // namespace

void remote_access_publish(RemoteAccessMode mode, const char* key, size_t length) {
  kova_check(length <= REMOTE_ACCESS_KEY_MAX && (key != nullptr || length == 0));
  Locked locked;
  g_state.mode = mode;
  memset(g_state.key, 0, sizeof g_state.key);
  if (length > 0) memcpy(g_state.key, key, length);
  g_state.key_length = length;
}

void remote_access_set_trust(RemoteAccessTrustCallback callback) {
  Locked locked;
  g_state.trust = callback;
}

bool remote_access_is_trusted(uint32_t address) {
  RemoteAccessTrustCallback trust;
  {
    Locked locked;
    // The callback is copied out and called after the lock is released, so its work does not run
    // inside the critical section.
    trust = g_state.trust;
  }
  return trust != nullptr ? trust(address) : is_loopback(address);
}

RemoteAccessVerdict remote_access_check(uint32_t address) {
  if (remote_access_is_trusted(address)) return RemoteAccessAllowed;
  Locked locked;
  switch (g_state.mode) {
    case RemoteAccessEnabled: return RemoteAccessAllowed;
    // With an empty key published nothing could match, so the peer is refused instead of being
    // asked for one.
    case RemoteAccessKey: return g_state.key_length > 0 ? RemoteAccessNeedsKey : RemoteAccessRefused;
    case RemoteAccessDisabled: break;
  }
  return RemoteAccessRefused;
}

bool remote_access_key_matches(const char* key, size_t length) {
  kova_check(key != nullptr || length == 0);
  Locked locked;
  // Both are walked over the longest key there may be, whatever they hold.
  unsigned char differ = static_cast<unsigned char>(length != g_state.key_length);
  for (size_t i = 0; i < REMOTE_ACCESS_KEY_MAX; i++) {
    const unsigned char a = i < g_state.key_length ? static_cast<unsigned char>(g_state.key[i]) : 0;
    const unsigned char b = i < length ? static_cast<unsigned char>(key[i]) : 0;
    differ |= a ^ b;
  }
  // Two empty keys compare as equal, so the length test keeps an unset key from matching.
  return differ == 0 && g_state.key_length > 0;
}
