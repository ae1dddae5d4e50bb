// The time service on the simulated network: an SNTP responder on this
// computer's loopback (10.0.2.2 through the NAT) answers as each test tells
// it; the RTC gets local time, a wrong or missing reply is no time and
// leads to Retry, a success to InSync. Without Wi-Fi the service neither
// blocks nor asks. Its settings calls, the timer they plan, and its
// settings file, broken in many ways. Virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host_guard.h"
#include "host_sntp_responder.h"
#include "kova/core/kernel.h"
#include "kova_hal/kova_hal_rtc.h"
#include "sntp/sntp.h"
#include "sntp/sntp_i.h"
#include "sntp/sntp_settings.h"
#include "wifi_fixture.h"

namespace {

constexpr uint32_t kUtc = kHostSntpResponderUtc;

class SntpTest : public WifiTest {
 protected:
  void save_sntp_settings(const std::string& text) {
    with_storage(
        [&](Storage* storage) {
          StorageFilePtr file(storage_file_alloc(storage));
          ASSERT_TRUE(storage_file_open(file.get(), SNTP_SETTINGS_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS));
          ASSERT_EQ(storage_file_write(file.get(), text.data(), text.size()), text.size());
        },
        "sntp");
  }
  std::string sntp_file() {
    std::string text;
    with_storage(
        [&](Storage* storage) {
          StorageFilePtr file(storage_file_alloc(storage));
          if (storage_file_open(file.get(), SNTP_SETTINGS_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
            char buf[2048];
            text.assign(buf, storage_file_read(file.get(), buf, sizeof buf));
          }
        },
        "sntp");
    return text;
  }
  static std::string settings_text(const std::string& server, int timezone = 120) {
    return "{\"timezone\":" + std::to_string(timezone) +
           ",\"background_sync_interval\":7200,\"retry_sync_interval\":300,\"boot_delay\":60,"
           "\"server_address\":\"" +
           server + "\",\"is_enabled\":true}";
  }

  void start_sntp() {
    run_thread([] {
      KovaThread* t = kova_thread_alloc_service("SntpSrv", 1024, sntp_srv, nullptr);
      kova_thread_set_appid(t, "sntp");
      kova_thread_start(t);
    });
    ASSERT_TRUE(kernel_run_until([](void*) { return kova_record_exists(RECORD_SNTP); }, nullptr, 10'000)) << log();
    run_thread([&] {
      sntp_ = static_cast<Sntp*>(kova_record_open(RECORD_SNTP));
      kova_record_close(RECORD_SNTP);
    });
  }

  bool run_until_logged(const std::string& text, size_t times, uint64_t max_ms) {
    struct Wait {
      SntpTest* test;
      const std::string* text;
      size_t times;
    } wait{this, &text, times};
    return kernel_run_until(
        [](void* c) {
          auto* w = static_cast<Wait*>(c);
          return w->test->count(*w->text) >= w->times;
        },
        &wait, max_ms);
  }

  SntpSettings get_settings() {
    SntpSettings s{};
    run_thread([&] { sntp_get_settings(sntp_, &s); }, 5'000);
    return s;
  }

  uint32_t rtc_timestamp() {
    uint32_t t = 0;
    run_thread([&] { t = kova_hal_rtc_get_timestamp(); });
    return t;
  }

  // The tick counts of the log lines holding `text`, in order.
  std::vector<uint64_t> ticks_of(const std::string& text) const {
    std::vector<uint64_t> ticks;
    for (size_t at = log().find(text); at != std::string::npos; at = log().find(text, at + 1)) {
      const size_t line = log().rfind('\n', at);
      ticks.push_back(std::stoull(log().substr(line == std::string::npos ? 0 : line + 1, 12)));
    }
    return ticks;
  }

  Sntp* sntp_ = nullptr;
};

TEST_F(SntpTest, ClockTakesLocalTimeAndTheStateFollowsTheOutcome) {
  HostSntpResponder responder({"good", "stratum0", "good"});
  save_settings(kSettingsJoined);
  save_sntp_settings(settings_text(responder.url()));
  boot_wifi();
  start_sntp();
  EXPECT_EQ(sntp_->state, SntpStateBoot);

  // The first attempt comes after the boot delay and sets UTC + 120 min.
  ASSERT_TRUE(run_until_logged("SNTP time update successful", 1, 70'000)) << log();
  EXPECT_NEAR(static_cast<double>(ticks_of("Starting thread")[0] - ticks_of("Service started")[0]), 60'000, 1'000);
  // The server's 03:00:00.25 plus half the round trip, which counts in
  // device time: paced to the host's clock, so a loaded host adds to it.
  EXPECT_NE(log().find("Exact UTC time: 2026-01-02 03:00:0"), std::string::npos) << log();
  EXPECT_NE(log().find("Time adjustment from RTC: "), std::string::npos);
  uint32_t now = rtc_timestamp();
  EXPECT_GE(now, kUtc + 7200);
  EXPECT_LE(now, kUtc + 7200 + 5);
  EXPECT_EQ(sntp_->state, SntpStateInSync);

  // A change of settings asks at once; the wrong reply is no time: the
  // clock stays and the service goes to Retry.
  SntpSettings s = get_settings();
  EXPECT_EQ(s.timezone_offset, 120);
  s.timezone_offset = -60;
  bool ok = false;
  run_thread([&] { ok = sntp_set_settings(sntp_, &s); }, 5'000);
  EXPECT_TRUE(ok);
  ASSERT_TRUE(run_until_logged("SNTP time update failed", 1, 10'000)) << log();
  EXPECT_NE(log().find("SNTP error: SNTP server unsynchronised (stratum 0)"), std::string::npos);
  now = rtc_timestamp();
  EXPECT_GE(now, kUtc + 7200);
  EXPECT_LE(now, kUtc + 7200 + 15);
  EXPECT_EQ(sntp_->state, SntpStateRetry);

  // Asked again at once: a success moves back to InSync, in the new zone.
  run_thread([&] { ok = sntp_set_settings(sntp_, &s); }, 5'000);
  EXPECT_TRUE(ok);
  ASSERT_TRUE(run_until_logged("SNTP time update successful", 2, 10'000)) << log();
  now = rtc_timestamp();
  EXPECT_GE(now, kUtc - 3600);
  EXPECT_LE(now, kUtc - 3600 + 5);
  EXPECT_EQ(sntp_->state, SntpStateInSync);
  EXPECT_EQ(responder.requests(), 3);
  EXPECT_EQ(count("Starting thread"), 3u);
}

// Long (over half a minute): the request's bound of 30 s passes at the
// host's pace, its socket to the responder being open.
TEST_F(SntpTest, UnansweredRequestEndsAfterItsBoundAsAFailure) {
#if defined(__SANITIZE_THREAD__)
  // Thirty seconds of waiting on the host's clock take many minutes at the
  // race checker's pace; its runs cover the service with the other tests.
  GTEST_SKIP() << "a wait of 30 s in real time: not under the race checker";
#endif
  HostSntpResponder responder({"silent"});
  save_settings(kSettingsJoined);
  save_sntp_settings(settings_text(responder.url()));
  boot_wifi();
  const uint32_t before = rtc_timestamp();
  start_sntp();
  ASSERT_TRUE(run_until_logged("SNTP time update failed", 1, 60'000 + 30'000 + 10'000)) << log();
  EXPECT_EQ(count("SNTP update timeout"), 1u);
  EXPECT_EQ(log().find("SNTP time update successful"), std::string::npos);
  EXPECT_EQ(sntp_->state, SntpStateRetry);
  // The request is given up 30 s after it went.
  const auto starts = ticks_of("Starting thread");
  const auto fails = ticks_of("SNTP time update failed");
  EXPECT_NEAR(static_cast<double>(fails[0] - starts[0]), 30'000, 2'000);
  // The responder's thread counts the request in host time, which on a busy
  // machine may come after the device gave up on it in device time.
  const auto end = std::chrono::steady_clock::now() + kHostGuard;
  while (responder.requests() < 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(responder.requests(), 1);
  // Nothing was written to the clock: it only ran on.
  EXPECT_LT(rtc_timestamp() - before, 200u);
}

// The clock's calendar holds 2000..2099: a time outside is not written and
// counts as a failure.
TEST_F(SntpTest, TimeOutsideTheClocksRangeIsAFailure) {
  HostSntpResponder responder({"1999"});
  save_settings(kSettingsJoined);
  save_sntp_settings(settings_text(responder.url()));
  boot_wifi();
  const uint32_t before = rtc_timestamp();
  start_sntp();
  ASSERT_TRUE(run_until_logged("SNTP time update failed", 1, 70'000)) << log();
  EXPECT_NE(log().find("Time out of the clock's range: 915148800"), std::string::npos);
  EXPECT_EQ(log().find("Exact UTC time"), std::string::npos);
  EXPECT_EQ(sntp_->state, SntpStateRetry);
  EXPECT_LT(rtc_timestamp() - before, 200u);
}

TEST_F(SntpTest, WithoutWifiTheServiceStaysResponsiveAndAsksNoServer) {
  HostSntpResponder responder({"good"});
  save_sntp_settings(settings_text(responder.url()));
  start_sntp();
  kernel_run_until([](void*) { return false; }, nullptr, 200'000);
  EXPECT_GE(count("Wifi is not connected"), 3u) << log();
  EXPECT_EQ(log().find("Starting thread"), std::string::npos);
  // Not stuck on the absent Wi-Fi record.
  EXPECT_EQ(get_settings().boot_delay, 60);
  EXPECT_EQ(responder.requests(), 0);
}

TEST_F(SntpTest, SettingsRoundTripAndInvalidValuesAreRefused) {
  start_sntp();
  SntpSettings s = get_settings();
  EXPECT_EQ(s.timezone_offset, 240);
  EXPECT_EQ(s.background_sync_interval, 10800);
  EXPECT_EQ(s.retry_sync_interval, 600);
  EXPECT_EQ(s.boot_delay, 300);
  EXPECT_STREQ(s.server_address, SNTP_DEFAULT_SERVER_ADDRESS);
  EXPECT_TRUE(s.is_enabled);
  EXPECT_NE(sntp_file().find("\"server_address\""), std::string::npos) << "the defaults are written back";

  SntpSettings changed{-720, 172800, 3600, 60, "udp://time.example:123", false};
  bool ok = false;
  run_thread([&] { ok = sntp_set_settings(sntp_, &changed); }, 5'000);
  EXPECT_TRUE(ok);
  s = get_settings();
  EXPECT_EQ(s.timezone_offset, -720);
  EXPECT_EQ(s.background_sync_interval, 172800);
  EXPECT_EQ(s.retry_sync_interval, 3600);
  EXPECT_EQ(s.boot_delay, 60);
  EXPECT_STREQ(s.server_address, "udp://time.example:123");
  EXPECT_FALSE(s.is_enabled);
  EXPECT_NE(sntp_file().find("udp://time.example:123"), std::string::npos);
  // A disabled service has no timer: it does not even ask for Wi-Fi.
  const size_t asked = count("Wifi is not connected");
  kernel_run_until([](void*) { return false; }, nullptr, 4'000'000);
  EXPECT_EQ(count("Wifi is not connected"), asked);

  // Each invalid value is refused on its own; the valid ones are kept.
  SntpSettings bad = changed;
  bad.timezone_offset = 900;
  bad.retry_sync_interval = 299;
  memset(bad.server_address, 0, sizeof bad.server_address);
  bad.boot_delay = 600;
  run_thread([&] { ok = sntp_set_settings(sntp_, &bad); }, 5'000);
  EXPECT_TRUE(ok);
  s = get_settings();
  EXPECT_EQ(s.timezone_offset, -720);
  EXPECT_EQ(s.retry_sync_interval, 3600);
  EXPECT_STREQ(s.server_address, "udp://time.example:123");
  EXPECT_EQ(s.boot_delay, 600);
  EXPECT_NE(log().find("Invalid timezone setting save attempt"), std::string::npos);
  EXPECT_NE(log().find("Invalid retry_sync_interval setting save attempt"), std::string::npos);
  EXPECT_NE(log().find("Invalid server_address setting save attempt"), std::string::npos);

  // Enabled again: an update is asked for at once (no Wi-Fi here) and the
  // timer runs at the retry interval.
  changed.is_enabled = true;
  run_thread([&] { ok = sntp_set_settings(sntp_, &changed); }, 5'000);
  EXPECT_TRUE(ok);
  EXPECT_EQ(sntp_->state, SntpStateRetry);
  const size_t before = count("Wifi is not connected");
  EXPECT_GE(before, asked + 1) << "asked at once";
  kernel_run_until([](void*) { return false; }, nullptr, 3'601'000);
  EXPECT_EQ(count("Wifi is not connected"), before + 1) << "then at the retry interval";
}

TEST_F(SntpTest, BrokenSettingsFilesFallBackKeyByKey) {
  const std::string long_address = "udp://" + std::string(54, 'a') + ".com:123";  // 64 characters
  struct {
    std::string file;
    SntpSettings expected;
    const char* line;  // a log line the file must cause, or null
    // clang-format off
  } cases[] = {
      {"", {240, 10800, 600, 300, SNTP_DEFAULT_SERVER_ADDRESS, true}, "Failed to load timezone setting, using default"},
      {"not json {", {240, 10800, 600, 300, SNTP_DEFAULT_SERVER_ADDRESS, true}, nullptr},
      {"[1,2]", {240, 10800, 600, 300, SNTP_DEFAULT_SERVER_ADDRESS, true}, nullptr},
      {"{\"timezone\":900}", {240, 10800, 600, 300, SNTP_DEFAULT_SERVER_ADDRESS, true},
       "Invalid timezone setting, loading default"},
      {"{\"timezone\":\"120\"}", {240, 10800, 600, 300, SNTP_DEFAULT_SERVER_ADDRESS, true},
       "Failed to load timezone setting, using default"},
      {"{\"timezone\":-720,\"background_sync_interval\":7200,\"boot_delay\":59,\"retry_sync_interval\":3600}",
       {-720, 7200, 3600, 300, SNTP_DEFAULT_SERVER_ADDRESS, true}, "Invalid boot_delay setting, loading default"},
      {"{\"background_sync_interval\":172801,\"is_enabled\":false}",
       {240, 10800, 600, 300, SNTP_DEFAULT_SERVER_ADDRESS, false},
       "Invalid background_sync_interval setting, loading default"},
      {"{\"is_enabled\":1}", {240, 10800, 600, 300, SNTP_DEFAULT_SERVER_ADDRESS, true},
       "Failed to load is_enabled setting, using default"},
      {"{\"server_address\":\"\"}", {240, 10800, 600, 300, SNTP_DEFAULT_SERVER_ADDRESS, true},
       "Invalid server_address setting, loading default"},
      {"{\"server_address\":\"" + long_address + "\"}", {240, 10800, 600, 300, SNTP_DEFAULT_SERVER_ADDRESS, true},
       "Invalid server_address setting, loading default"},
      {"{\"server_address\":42}", {240, 10800, 600, 300, SNTP_DEFAULT_SERVER_ADDRESS, true},
       "Failed to load server_address setting, using default"},
      {"{\"SERVER_ADDRESS\":\"udp://10.1.2.3:123\",\"retry_sync_interval\":300}",
       {240, 10800, 300, 300, "udp://10.1.2.3:123", true}, nullptr},
  };
  // clang-format on
  for (const auto& c : cases) {
    save_sntp_settings(c.file);
    const size_t logged = log().size();
    SntpSettings s{};
    memset(&s, 0x5a, sizeof s);
    bool ok = false;
    with_storage([&](Storage*) { ok = sntp_settings_load(&s); }, "sntp");
    EXPECT_TRUE(ok) << c.file;
    EXPECT_EQ(s.timezone_offset, c.expected.timezone_offset) << c.file;
    EXPECT_EQ(s.background_sync_interval, c.expected.background_sync_interval) << c.file;
    EXPECT_EQ(s.retry_sync_interval, c.expected.retry_sync_interval) << c.file;
    EXPECT_EQ(s.boot_delay, c.expected.boot_delay) << c.file;
    EXPECT_STREQ(s.server_address, c.expected.server_address) << c.file;
    EXPECT_EQ(s.is_enabled, c.expected.is_enabled) << c.file;
    if (c.line != nullptr) {
      EXPECT_NE(log().find(c.line, logged), std::string::npos) << c.file << log();
    }
  }
  // Missing keys went back into the file with their defaults.
  const std::string text = sntp_file();
  for (const char* key : {"timezone", "background_sync_interval", "boot_delay", "is_enabled"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key << text;
  }
}

}  // namespace
