/*
 * Plays two radio test applications on the co-processor's console. Entering one selects it, and
 * each typed line is then split into a name and an argument and handed to that application's
 * parser. Starting a run posts a tick on the kernel clock; each tick adds packets, sends a report
 * on channel 4 and posts the next until the run ends. All of this shares one state object guarded
 * by the model lock, while the kept console lines have their own mutex. An application must be
 * entered before lines are passed in, because anything but Bluetooth is parsed as Wi-Fi.
 */
#include "board/coprocessor/host_coprocessor_radio_test.h"

#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>

#include "board/coprocessor/host_coprocessor_channels.h"
#include "kernel/kernel_controller.h"
#include "soc/host_chip.h"

namespace {

constexpr uint8_t kChannel = 4;
constexpr uint64_t kPeriodNs = 100'000'000;
constexpr uint64_t kPacketsPerPeriod = 10;
constexpr size_t kKeptLines = 64;
constexpr uint64_t kBurstPackets = 1000;

enum class App : uint8_t { None, Ble, Wifi };
enum class Run : uint8_t { Idle, Tx, Rx };

struct Totals {
  uint64_t sent = 0;
  uint64_t passed = 0;
  uint64_t failed = 0;
};

struct RadioTest {
  App app = App::None;
  Run run = Run::Idle;
  bool typing = false;
  uint64_t epoch = 0;  // ticks of an earlier run are stale
  uint64_t packets = 0;
  uint64_t limit = 0;  // packets of the run; 0: until stopped
  long ble_mode = 0;   // Bluetooth "mode": 0 burst
  // Totals as of the last report, subtracted from the current ones to print only the change.
  Totals reported;
  uint64_t ticks = 0;
};
RadioTest test;
// Options outlive a session, not an attach.
uint8_t error_rate = 0;
bool silent = false;

// Guards only the typed lines, so they can be read without the model lock.
std::mutex lines_mutex;
std::deque<std::string> typed_lines;

const char* app_name() { return test.app == App::Ble ? "ble_per_test" : "wifi_rf_test"; }

std::string counter(const char* name, long long value) {
  return std::string(app_name()) + ": " + name + " " + std::to_string(value) + "\r\n";
}

void send_text(const std::string& text) {
  // The console's Data frames: a status byte and up to 63 bytes.
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t n = std::min<size_t>(rest.size(), 63);
    uint8_t frame[64];
    // The top two bits hold 2 and the low six the length, which is why a frame carries at most 63
    // bytes: 5 bytes give 0x85, 63 give 0xBF. A text of 130 bytes goes out as 63, 63 and 4.
    frame[0] = static_cast<uint8_t>(2 << 6 | n);
    std::memcpy(frame + 1, rest.data(), n);
    host_coprocessor_send(kChannel, std::span(frame, 1 + n));
    rest.remove_prefix(n);
  }
}

// Takes any run but Tx as receiving, so it must be called before the run is set to Idle. It also
// moves the reported totals forward, so the result has to be sent.
std::string report() {
  std::string out;
  if (test.run == Run::Tx) {
    out += counter("tx_dones:", static_cast<long long>(test.packets - test.reported.sent));
    test.reported.sent = test.packets;
  } else {
    // Rounding the total instead of each period keeps the error from building up. At 25 percent,
    // 10 packets give 2 failures and 20 give 5, so the second report shows 3 failed and 7 passed.
    const uint64_t failed = test.packets * error_rate / 100;
    const uint64_t passed = test.packets - failed;
    out += counter("crc_pass_cnt:", static_cast<long long>(passed - test.reported.passed));
    out += counter("crc_fail_cnt:", static_cast<long long>(failed - test.reported.failed));
    out += counter("rssi:", -40 - static_cast<long long>(test.ticks % 3));
    test.reported.passed = passed;
    test.reported.failed = failed;
  }
  return out;
}

void tick(uint64_t epoch) {
  // A posted tick is not cancelled; one from a stopped or replaced run ends here and posts no
  // successor.
  if (epoch != test.epoch || test.run == Run::Idle) return;
  ++test.ticks;
  test.packets += kPacketsPerPeriod;
  const bool done = test.limit != 0 && test.packets >= test.limit;
  // The last period may be partial: with a limit of 25 the third tick reaches 30, is cut to 25 and
  // reports 5.
  if (done) test.packets = test.limit;
  // The last report waits for no typing: the run is over once it is out.
  if (!test.typing || done) send_text(report());
  if (done) {
    test.run = Run::Idle;
    return;
  }
  // Posted even when typing held the report back. The packets were still counted, so the next
  // report covers both periods.
  host_coprocessor_post(kernel_clock_now_ns() + kPeriodNs, tick, test.epoch);
}

void start(Run run, uint64_t limit) {
  test.run = run;
  test.limit = limit;
  test.packets = 0;
  test.reported = Totals{};
  // The new epoch makes ticks of a previous run stale; without it, starting twice would leave two
  // chains of ticks counting at once. The first report comes one period after the start.
  host_coprocessor_post(kernel_clock_now_ns() + kPeriodNs, tick, ++test.epoch);
}

void stop() {
  test.run = Run::Idle;
  // Packets counted since the last report are not reported.
  ++test.epoch;
}

bool number(std::string_view text, long* value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  // The whole text must be a number: empty text, "5x" and "+5" fail. The value may have been
  // written even then ("5x" stores 5), so use it only on true.
  return error == std::errc{} && end == text.data() + text.size();
}

// The settings each application takes, with a number or (Wi-Fi) a text.
constexpr std::string_view kBleSettings[] = {"channel", "phy_rate", "payload_len", "payload_type",
                                             "mode",    "hopping",  "tx_power"};
constexpr std::string_view kWifiNumbers[] = {"set_power", "set_channel"};
constexpr std::string_view kWifiTexts[] = {"set_rate", "set_mode"};

template <size_t N>
bool among(const std::string_view (&names)[N], std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

std::string ble_line(std::string_view name, std::string_view arg) {
  long value = 0;
  if (among(kBleSettings, name) && number(arg, &value)) {
    // The only setting that changes the simulation; the others are just acknowledged. It is read
    // when a run starts, so a running test keeps its limit.
    if (name == "mode") test.ble_mode = value;
    return "ok\r\n";
  }
  if (arg.empty() && (name == "tx" || name == "rx")) {
    start(name == "tx" ? Run::Tx : Run::Rx, test.ble_mode == 0 ? kBurstPackets : 0);
    return "ok\r\n";
  }
  if (arg.empty() && name == "stop") {
    stop();
    return "ok\r\n";
  }
  return std::string(app_name()) + ": bad command " + std::string(name) + "\r\n";
}

std::string wifi_line(std::string_view name, std::string_view arg) {
  long value = 0;
  if ((among(kWifiNumbers, name) && number(arg, &value)) || (among(kWifiTexts, name) && !arg.empty())) {
    return "ok\r\n";
  }
  // Zero must be refused here, because a limit of 0 means a run without end.
  if (name == "rx" && number(arg, &value) && value > 0) {
    start(Run::Rx, static_cast<uint64_t>(value));
    return "ok\r\n";
  }
  if (arg.empty() && name == "tx_start") {
    start(Run::Tx, 0);
    return "ok\r\n";
  }
  if (arg.empty() && name == "tx_stop") {
    stop();
    return "ok\r\n";
  }
  return std::string(app_name()) + ": bad command " + std::string(name) + "\r\n";
}

}  // namespace

void host_coprocessor_radio_test_set_error_rate(uint8_t percent) {
  // Takes effect when the posted call runs, not on return. The cap at 100 keeps failures from
  // exceeding the packets, which would wrap the unsigned passed count.
  host_coprocessor_post(
      kernel_clock_now_ns(), [](uint64_t p) { error_rate = static_cast<uint8_t>(p); }, std::min<uint8_t>(percent, 100));
}

void host_coprocessor_radio_test_set_silent(bool on) {
  host_coprocessor_post(
      kernel_clock_now_ns(), [](uint64_t s) { silent = s != 0; }, on ? 1 : 0);
}

bool host_coprocessor_radio_test_parse(const char* text, HostCoprocessorRadioTestOptions* options) {
  if (std::strcmp(text, "silent") == 0) {
    options->silent = true;
    return true;
  }
  long percent = 0;
  const std::string_view s(text);
  // Parsed as a signed number so that "errors=-1" is rejected by the range test and does not wrap
  // into a valid percentage.
  if (s.starts_with("errors=") && number(s.substr(7), &percent) && percent >= 0 && percent <= 100) {
    options->error_rate = static_cast<uint8_t>(percent);
    return true;
  }
  return false;
}

std::vector<std::string> host_coprocessor_console_lines() {
  std::lock_guard lock(lines_mutex);
  return {typed_lines.begin(), typed_lines.end()};
}

void host_coprocessor_console_keep_line(std::string_view line) {
  std::lock_guard lock(lines_mutex);
  typed_lines.emplace_back(line);
  if (typed_lines.size() > kKeptLines) typed_lines.pop_front();
}

void host_coprocessor_radio_test_reset() {
  // The epoch must survive the clearing. If it restarted at 0, a tick still pending from an
  // earlier session could match a new run's number.
  const uint64_t epoch = test.epoch + 1;
  test = RadioTest{};
  test.epoch = epoch;
}

void host_coprocessor_radio_test_attach() {
  host_coprocessor_radio_test_reset();
  error_rate = 0;
  silent = false;
  std::lock_guard lock(lines_mutex);
  typed_lines.clear();
}

bool host_coprocessor_radio_test_active() { return test.app != App::None; }

std::string host_coprocessor_radio_test_enter(std::string_view name) {
  host_coprocessor_radio_test_reset();
  // Any other name selects Wi-Fi, so the caller has to check the name first. The application is
  // entered even when silent; only its greeting is left out.
  test.app = name == "ble_per_test" ? App::Ble : App::Wifi;
  return silent ? std::string() : counter("start_app:", 1);
}

std::string host_coprocessor_radio_test_line(std::string_view line) {
  const size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return "";
  line.remove_prefix(start);
  while (line.ends_with(' ')) line.remove_suffix(1);
  const size_t space = line.find(' ');
  const std::string_view name = line.substr(0, space);
  // Splits at the first space: " channel 11 " gives "channel" and "11". A second space stays in
  // the argument, where number() then rejects it.
  const std::string_view arg = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
  if (name == "exit" && arg.empty()) {
    host_coprocessor_radio_test_reset();
    return "";
  }
  return test.app == App::Ble ? ble_line(name, arg) : wifi_line(name, arg);
}

void host_coprocessor_radio_test_set_typing(bool typing) { test.typing = typing; }

bool host_coprocessor_radio_test_running() {
  // Takes the model lock itself, unlike the functions meant to be called with it already held.
  std::lock_guard lock(host_chip_model_mutex());
  return test.run != Run::Idle;
}
