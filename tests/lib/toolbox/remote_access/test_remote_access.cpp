/*
 * Checks which addresses remote_access_check lets in as the mode, the key and the trust function
 * change, and which keys remote_access_key_matches accepts. What is published or registered
 * outlives the call that set it, so each expectation rests on the calls before it and the steps
 * can't be reordered.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core_fixture.h"
#include "toolbox/remote_access/remote_access.h"

namespace {

// Copies the bytes in memory order, so the first octet sits at the lowest address whatever the
// host's endianness; trust_10_0_4 reads them back the same way.
uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t address = 0;
  memcpy(&address, bytes, sizeof address);
  return address;
}

bool trust_10_0_4(uint32_t address) {
  const auto* b = reinterpret_cast<const uint8_t*>(&address);
  return b[0] == 10 && b[1] == 0 && b[2] == 4;
}

using RemoteAccessTest = CoreTest;

TEST_F(RemoteAccessTest, VerdictsFollowTheModeAndTheTrustedAddresses) {
  run_thread([] {
    const uint32_t loopback = ipv4(127, 0, 0, 1), usb = ipv4(10, 0, 4, 21), wifi = ipv4(10, 0, 2, 2);
    // Nothing published yet: disabled, the loopback address alone trusted.
    EXPECT_EQ(remote_access_check(loopback), RemoteAccessAllowed);
    EXPECT_EQ(remote_access_check(wifi), RemoteAccessRefused);
    EXPECT_EQ(remote_access_check(usb), RemoteAccessRefused);
    remote_access_set_trust(trust_10_0_4);
    EXPECT_EQ(remote_access_check(usb), RemoteAccessAllowed);
    EXPECT_EQ(remote_access_check(loopback), RemoteAccessRefused);  // the test registered decides alone
    remote_access_publish(RemoteAccessKey, "abcd", 4);
    EXPECT_EQ(remote_access_check(wifi), RemoteAccessNeedsKey);
    EXPECT_EQ(remote_access_check(usb), RemoteAccessAllowed);
    remote_access_publish(RemoteAccessKey, nullptr, 0);  // a key mode without a key admits nobody
    EXPECT_EQ(remote_access_check(wifi), RemoteAccessRefused);
    remote_access_publish(RemoteAccessEnabled, nullptr, 0);
    EXPECT_EQ(remote_access_check(wifi), RemoteAccessAllowed);
    // Takes back the registered function and the mode so that they don't carry over into later
    // tests in the same process.
    remote_access_set_trust(nullptr);
    remote_access_publish(RemoteAccessDisabled, nullptr, 0);
  });
}

TEST_F(RemoteAccessTest, OnlyThePublishedKeyMatches) {
  run_thread([] {
    // An empty attempt would equal an empty key in both length and content, so it has to be
    // refused as a case of its own.
    EXPECT_FALSE(remote_access_key_matches("", 0));  // no key published
    remote_access_publish(RemoteAccessKey, "0123456789", 10);
    EXPECT_TRUE(remote_access_key_matches("0123456789", 10));
    EXPECT_FALSE(remote_access_key_matches("012345678", 9));
    EXPECT_FALSE(remote_access_key_matches("0123456789x", 11));
    EXPECT_FALSE(remote_access_key_matches("0123456788", 10));
    remote_access_publish(RemoteAccessKey, "abcd", 4);
    EXPECT_TRUE(remote_access_key_matches("abcd", 4));
    EXPECT_FALSE(remote_access_key_matches("0123456789", 10));  // the old key is gone
    EXPECT_FALSE(remote_access_key_matches("", 0));
  });
}

}  // namespace
