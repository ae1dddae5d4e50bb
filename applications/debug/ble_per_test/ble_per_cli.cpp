/*
 * Drives the co-processor's packet-error-rate test by typing commands over one console connection.
 * The connection pointer doubles as the running flag: init sets it, deinit clears it, and start
 * and stop type through it. The order is init, then start and stop as often as needed, then
 * deinit; a second init without a deinit trips a check.
 */
#include "ble_per_test/ble_per_cli.h"

#include "kova/core/check.h"
#include "kova/core/kernel.h"

#define TAG "BlePerCli"

namespace {

constexpr uint32_t kSettleMs = 100;
constexpr uint32_t kStartTimeoutMs = 5000;
constexpr uint32_t kCommandWaitMs = 500;

PerCli* g_cli = nullptr;

}  // namespace

bool ble_per_cli_init(PerCliCountersCallback on_counters, void* context) {
  kova_check(g_cli == nullptr);
  const PerCliConfig config{TAG, "BLE_CLI_Worker", "BLE_CLI_event_loop", on_counters, context};
  g_cli = per_cli_alloc(&config);
  if (g_cli == nullptr) return false;
  kova_delay_ms(kSettleMs);
  per_cli_type(g_cli, "ble_per_test\r\n");
  if (per_cli_wait_started(g_cli, kStartTimeoutMs)) return true;
  // Whatever the console is doing, it should not go on with a test.
  ble_per_cli_stop();
  // Must follow the stop: deinit clears g_cli, after which ble_per_cli_stop would return without
  // typing anything.
  ble_per_cli_deinit();
  return false;
}

bool ble_per_cli_is_running() { return g_cli != nullptr; }

void ble_per_cli_start(const BlePerCliSettings* settings) {
  kova_check(g_cli != nullptr && settings != nullptr);
  per_cli_reset_stats(g_cli);
  // Each value is promoted to int when passed on, which matches the %d; channel 39 is typed as
  // "channel 39".
  const struct {
    const char* command;
    uint8_t value;
  } commands[] = {{"channel", settings->channel},         {"phy_rate", settings->rate},
                  {"payload_len", settings->payload_len}, {"payload_type", settings->payload_type},
                  {"mode", settings->mode_work},          {"hopping", settings->hopping},
                  {"tx_power", settings->tx_power}};
  for (const auto& c : commands) per_cli_type_fmt(g_cli, "%s %d\r\n", c.command, c.value);
  per_cli_type_fmt(g_cli, "%s\r\n", settings->mode == 1 ? "rx" : "tx");
}

void ble_per_cli_stop() {
  if (g_cli == nullptr) return;
  per_cli_type(g_cli, "stop\r\n");
  kova_delay_ms(kCommandWaitMs);
}

void ble_per_cli_deinit() {
  kova_check(g_cli != nullptr);
  per_cli_type(g_cli, "exit\r\n");
  kova_delay_ms(kCommandWaitMs);
  per_cli_free(g_cli);
  g_cli = nullptr;
}
