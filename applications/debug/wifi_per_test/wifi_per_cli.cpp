/*
 * Scripts a console session that configures and starts a radio test, then ends it. g_cli holds the
 * one session and must be null before a start. It stays set when the test does not start, so the
 * stop is needed then too.
 */
#include "wifi_per_test/wifi_per_cli.h"

#include <cstdio>

#include "kova/core/check.h"
#include "kova/core/kernel.h"

#define TAG "WifiPerCli"

namespace {

constexpr uint32_t kSettleMs = 100;
constexpr uint32_t kStartTimeoutMs = 5000;
constexpr uint32_t kTxStopWaitMs = 1000;
constexpr uint32_t kExitWaitMs = 500;

PerCli* g_cli = nullptr;

}  // namespace

bool wifi_per_cli_start(PerCliCountersCallback on_counters, void* context, const WifiPerCliSettings* settings) {
  kova_check(g_cli == nullptr && settings != nullptr);
  const PerCliConfig config{TAG, "WiFi_CLI_Worker", "WiFi_CLI_event_loop", on_counters, context};
  g_cli = per_cli_alloc(&config);
  if (g_cli == nullptr) return false;
  kova_delay_ms(kSettleMs);
  per_cli_type(g_cli, "wifi_rf_test\r\n");
  if (!per_cli_wait_started(g_cli, kStartTimeoutMs)) return false;
  // Cleared before the test is set going, so the statistics cover this run alone.
  per_cli_reset_stats(g_cli);
  char rx_or_tx[16];
  if (settings->mode == 1) {
    std::snprintf(rx_or_tx, sizeof rx_or_tx, "%s 1000\r\n", "rx");
  } else {
    std::snprintf(rx_or_tx, sizeof rx_or_tx, "%s\r\n", "tx_start");
  }
  // The start command comes last, after power, rate, channel and mode. For Tx at power 20 the text
  // begins with "set_power 20" and ends with "tx_start".
  per_cli_type_fmt(g_cli, "%s %d\r\n%s %s\r\n%s %d\r\n%s %s\r\n%s", "set_power", settings->tx_power, "set_rate",
                   settings->rate, "set_channel", settings->channel, "set_mode", settings->mode_work, rx_or_tx);
  return true;
}

void wifi_per_cli_stop() {
  if (g_cli == nullptr) return;
  per_cli_type(g_cli, "tx_stop\r\n");
  kova_delay_ms(kTxStopWaitMs);
  per_cli_type(g_cli, "exit\r\n");
  kova_delay_ms(kExitWaitMs);
  per_cli_free(g_cli);
  g_cli = nullptr;
}
