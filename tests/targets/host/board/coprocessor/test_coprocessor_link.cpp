// The simulated co-processor against the device's own link: the firmware's
// hardware modules and link service over the simulated chip, in virtual time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "board/coprocessor/host_coprocessor.h"
#include "board/coprocessor/host_coprocessor_keys.h"
#include "board/coprocessor/host_coprocessor_radio_test.h"
#include "hal_core_fixture.h"
#include "intercom/intercom.h"
#include "kova/core/record.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the device's channel callbacks got, with the tick of each frame.
struct Received {
  // Guards both arrays: on_frame fills them from the device's side while the test reads.
  std::mutex m;
  std::vector<Bytes> frames[IntercomChannelIdMax];
  std::vector<uint32_t> ticks[IntercomChannelIdMax];
};
// At file scope because the callback's context pointer is already taken by the channel number.
Received received;

// The context is the channel id itself, packed into the pointer by open(). The bytes are copied,
// and frame and tick are pushed under one lock, so the same index in both vectors means the same
// frame.
void on_frame(const void* data, size_t size, void* context) {
  const auto channel = static_cast<size_t>(reinterpret_cast<uintptr_t>(context));
  std::lock_guard lock(received.m);
  const auto* bytes = static_cast<const uint8_t*>(data);
  received.frames[channel].emplace_back(bytes, bytes + size);
  received.ticks[channel].push_back(kernel_tick_count());
}

// Returns a copy, so callers can compare and iterate without the lock while more frames come in.
std::vector<Bytes> frames_on(IntercomChannelId channel) {
  std::lock_guard lock(received.m);
  return received.frames[channel];
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

class CoprocessorLinkTest : public HalCoreTest {
 protected:
  // SetUp boots by itself, because the co-processor and the link service have to be part of that
  // boot.
  bool boot_in_setup() override { return false; }

  // Boots with the simulated chip attached and the link service running, then waits for the first
  // sync. Each test therefore starts with a sync count of 1 and no channel opened by the device.
  void SetUp() override {
    run_thread_stack_ = 8192;
    HalCoreTest::SetUp();
    boot([] { host_coprocessor_attach(nullptr); },
         [] { kova_thread_start(kova_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr)); });
    ASSERT_TRUE(run_until([] { return host_coprocessor_in_sync(); }, 5'000)) << log();
  }

  // kernel_run_until takes a plain function and a context, which a capturing lambda can't be. The
  // condition travels by address instead; it lives in this call's frame, so it outlasts the wait.
  static bool run_until(std::function<bool()> condition, uint64_t max_ms) {
    return kernel_run_until([](void* c) { return (*static_cast<std::function<bool()>*>(c))(); }, &condition, max_ms);
  }

  // Opens a channel from a firmware thread, as a service would.
  IntercomChannel* open(IntercomChannelId id) {
    IntercomChannel* channel = nullptr;
    // The lambda writes the local through a reference, so run_thread has to finish before the
    // pointer is returned.
    run_thread([&] {
      auto* intercom = static_cast<Intercom*>(kova_record_open(RECORD_INTERCOM));
      channel = intercom_channel_open(intercom, id, on_frame, reinterpret_cast<void*>(uintptr_t{id}));
      kova_record_close(RECORD_INTERCOM);
    });
    return channel;
  }

  // Returns the byte count intercom_tx reports, so a test can tell a full send from a short one.
  // The data is passed by address and must stay alive until the thread is done.
  size_t send(IntercomChannel* channel, const Bytes& data) {
    size_t sent = 0;
    run_thread([&] { sent = intercom_tx(channel, data.data(), data.size(), 1000); });
    return sent;
  }

  // Until the device has all of the co-processor's Open frames.
  bool wait_for_opens() {
    // Matter comes last in the order of ready lines that the first test checks, so its line stands
    // for the channels before it too.
    return run_until([this] { return log().find("OTHER side ready: Matter") != std::string::npos; }, 2'000);
  }

  // Waits for at least this many frames, counted from the start and not from the call. Extra
  // frames also satisfy it, so tests that must rule out repeats compare the whole list afterwards.
  bool until_frames(IntercomChannelId channel, size_t count, uint64_t max_ms = 2'000) {
    return run_until([=] { return frames_on(channel).size() >= count; }, max_ms);
  }
};

TEST_F(CoprocessorLinkTest, SyncsOpensEveryServedChannelAndTakesTheDevicesFrames) {
  ASSERT_TRUE(wait_for_opens());
  size_t at = 0;
  for (const char* name : {"Input", "Wifi", "WifiData", "StatusLights", "Cli", "Ble", "CryptoBackup", "Matter"}) {
    // Each search starts at the previous match, which checks the order as well as the presence.
    // Once a name is missing, the position is npos and the names after it fail too.
    at = log().find(std::string("OTHER side ready: ") + name, at);
    EXPECT_NE(at, std::string::npos) << name << " in:\n" << log();
  }
  EXPECT_EQ(host_coprocessor_sync_count(), 1u);
  EXPECT_EQ(host_coprocessor_device_opened(), 0);

  IntercomChannel* wifi = open(IntercomChannelIdWifi);
  EXPECT_EQ(send(wifi, bytes("hello")), 5u);
  // One byte more than a frame's 1019 data bytes, so the link has to split the message in two.
  Bytes long_message(1020);
  for (size_t i = 0; i < long_message.size(); ++i) long_message[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(send(wifi, long_message), 1020u);
  // One frame for "hello" and two for the long message.
  ASSERT_TRUE(run_until([] { return host_coprocessor_frames_received(IntercomChannelIdWifi) == 3; }, 1'000));
  // The model keeps one bit for each channel the device has opened.
  EXPECT_EQ(host_coprocessor_device_opened(), 1u << IntercomChannelIdWifi);
  const auto kept = host_coprocessor_last_frames(IntercomChannelIdWifi);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], bytes("hello"));
  EXPECT_EQ(kept[1], Bytes(long_message.begin(), long_message.begin() + 1019));
  // The byte at index 1019 is the index cut to eight bits: 1019 - 3 * 256 = 251.
  EXPECT_EQ(kept[2], Bytes{static_cast<uint8_t>(1019)});
  EXPECT_EQ(host_coprocessor_invalid_frames(), 0u);
}

TEST_F(CoprocessorLinkTest, InputReportsArriveAsRecordsOnChannel0) {
  // Reported before the device opened the channel: it waits in the model.
  ASSERT_TRUE(host_coprocessor_button(HostCoprocessorButtonOk, true));
  // Gives the report time to arrive wrongly, so the empty list means it is held back until the
  // open.
  kernel_run_for(500);
  EXPECT_TRUE(frames_on(IntercomChannelIdInput).empty());
  open(IntercomChannelIdInput);
  ASSERT_TRUE(until_frames(IntercomChannelIdInput, 1));

  struct Case {
    std::function<bool()> report;
    std::vector<Bytes> records;
  };
  // A record is four bytes: a kind (0 button, 1 switch, 2 encoder), a zero, then the value. A
  // button gives its number and 1 for a release; the encoder gives a signed 16-bit little-endian
  // count, so 300 = 0x012C arrives as 2C 01 and -1 as FF FF.
  const Case cases[] = {
      {[] { return host_coprocessor_button(HostCoprocessorButtonOk, false); }, {{0, 0, 0, 1}}},
      {[] { return host_coprocessor_button(HostCoprocessorButtonStart, true); }, {{0, 0, 2, 0}}},
      {[] { return host_coprocessor_switch(3); }, {{1, 0, 3, 0}}},
      {[] { return host_coprocessor_encoder(-1); }, {{2, 0, 0xFF, 0xFF}}},
      {[] { return host_coprocessor_encoder(300); }, {{2, 0, 0x2C, 0x01}}},
      {[] { return host_coprocessor_keys_line("back click"); }, {{0, 0, 1, 0}, {0, 0, 1, 1}}},
      {[] { return host_coprocessor_keys_line("  switch 4 "); }, {{1, 0, 4, 0}}},
      // The screen's words, as the arrows: up is the encoder's -1; and the
      // encoder's own count.
      {[] { return host_coprocessor_keys_line("up click"); }, {{2, 0, 0xFF, 0xFF}}},
      {[] { return host_coprocessor_keys_line("down click"); }, {{2, 0, 1, 0}}},
      {[] { return host_coprocessor_keys_line("encoder +1"); }, {{2, 0, 1, 0}}},
      {[] { return host_coprocessor_keys_line("encoder -2"); }, {{2, 0, 0xFE, 0xFF}}},
      // Any blank between the words, as around them (a fuzz finding).
      {[] { return host_coprocessor_keys_line("start\r\r release"); }, {{0, 0, 2, 1}}},
      {[] {
         // The decoder keeps the unfinished sequence between calls: "B" completes the down arrow,
         // "0" then sets switch position 0, and "x" produces no record.
         HostCoprocessorKeyDecoder decoder;
         host_coprocessor_keys_feed(&decoder, "\x1b[", 2);  // a sequence split across reads
         host_coprocessor_keys_feed(&decoder, "B0x", 3);
         return true;
       },
       // Down arrow: the encoder's +1, a menu's highlight one item down.
       {{2, 0, 1, 0}, {1, 0, 0, 0}}},
      {[] {
         HostCoprocessorKeyDecoder decoder;
         host_coprocessor_keys_feed(&decoder, "\x1bOA", 3);
         return true;
       },
       {{2, 0, 0xFF, 0xFF}}},
      {[] {
         // Enter is a click of OK, so a single key gives two records, press and release.
         HostCoprocessorKeyDecoder decoder;
         host_coprocessor_keys_feed(&decoder, "\r", 1);
         return true;
       },
       {{0, 0, 0, 0}, {0, 0, 0, 1}}},
  };
  // Starts with the press reported before the open, since the received list holds that one first.
  std::vector<Bytes> expected = {{0, 0, 0, 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(c.report());
    // The list grows with each case, and waiting for its full length lets one case's records land
    // before the next report goes out.
    expected.insert(expected.end(), c.records.begin(), c.records.end());
    ASSERT_TRUE(until_frames(IntercomChannelIdInput, expected.size())) << expected.size();
  }
  EXPECT_EQ(frames_on(IntercomChannelIdInput), expected);

  // A click's release comes 100 ms after its press.
  {
    std::lock_guard lock(received.m);
    const auto& ticks = received.ticks[IntercomChannelIdInput];
    // The last case is the Enter click, so the final two entries are its press and its release.
    const size_t release = expected.size() - 1;
    EXPECT_EQ(ticks[release] - ticks[release - 1], kHostCoprocessorClickMs);
  }
}

TEST_F(CoprocessorLinkTest, OutOfRangeAndUnknownReportsSendNothing) {
  // Each value lies just outside its range or well past it: buttons end at 2, switch positions run
  // from 0 to 4, and 40000 doesn't fit a signed 16-bit count.
  EXPECT_FALSE(host_coprocessor_button(static_cast<HostCoprocessorButton>(3), true));
  EXPECT_FALSE(host_coprocessor_switch(5));
  EXPECT_FALSE(host_coprocessor_switch(-1));
  EXPECT_FALSE(host_coprocessor_encoder(40'000));
  // Near misses of the accepted lines: a missing or unknown action, a count without sign or
  // digits, a zero or oversized step, trailing text, and the wrong case.
  for (const char* line :
       {"", "ok", "ok hold", "left click", "up press", "encoder 1", "encoder +", "encoder +0", "encoder -40000",
        "encoder +1x", "switch 5", "switch", "switch 12", "ok click now", "OK click"}) {
    EXPECT_FALSE(host_coprocessor_keys_line(line)) << line;
  }
  // Opened after the refused reports, because a report made earlier would wait in the model and
  // show up now.
  open(IntercomChannelIdInput);
  kernel_run_for(500);
  EXPECT_TRUE(frames_on(IntercomChannelIdInput).empty());
}

// The console's output as text, checking each frame's form on the way.
std::string console_text(const std::vector<Bytes>& frames) {
  std::string text;
  for (const Bytes& f : frames) {
    EXPECT_FALSE(f.empty());
    // EXPECT_FALSE lets the test go on, so an empty frame must be skipped before its first byte is
    // read.
    if (f.empty()) continue;
    // The top two bits of the first byte are the frame's type and the low six the length of its
    // text. 0x83 is Data with three bytes, so that frame is four bytes long.
    EXPECT_EQ(f[0] >> 6, 2) << "only Data frames come from the console";
    EXPECT_EQ(f.size(), (f[0] & 0x3Fu) + 1);
    text.append(f.begin() + 1, f.end());
  }
  return text;
}

TEST_F(CoprocessorLinkTest, ConsoleAnswersSpawnEchoesAndRunsCommands) {
  IntercomChannel* cli = open(IntercomChannelIdCli);
  ASSERT_TRUE(wait_for_opens());
  // Builds a Data frame from typed text. The length shares its byte with the type, so the text
  // must stay within 63 bytes; "help\r" gets the header 0x85.
  auto typed = [](std::string_view text) {
    Bytes frame(1 + text.size());
    frame[0] = static_cast<uint8_t>(0x80 | text.size());
    std::copy(text.begin(), text.end(), frame.begin() + 1);
    return frame;
  };
  // Counts prompts over the whole output so far, so each call passes the running total and not 1.
  auto until_prompt = [&](size_t prompts) {
    return run_until(
        [&] {
          const std::string text = console_text(frames_on(IntercomChannelIdCli));
          size_t n = 0;
          // Steps over the prompt just found, which is eight characters long including its line
          // break.
          for (size_t at = 0; (at = text.find("\r\n917>: ", at)) != std::string::npos; at += 8) ++n;
          return n >= prompts;
        },
        2'000);
  };

  EXPECT_EQ(send(cli, typed("ignored\r")), 9u);  // no session yet
  EXPECT_EQ(send(cli, Bytes{0x00}), 1u);         // Spawn
  ASSERT_TRUE(until_prompt(1));
  EXPECT_TRUE(host_coprocessor_console_active());
  // A lone prompt shows that the text typed before the session was dropped and not kept for it.
  EXPECT_EQ(console_text(frames_on(IntercomChannelIdCli)), "\r\n917>: ");

  // One command split over two frames: the console has to join the pieces until the carriage
  // return.
  EXPECT_EQ(send(cli, typed("hel")), 4u);
  EXPECT_EQ(send(cli, typed("p\r")), 3u);
  ASSERT_TRUE(until_prompt(2));
  EXPECT_EQ(send(cli, typed("device_info\r")), 13u);
  ASSERT_TRUE(until_prompt(3));
  // The echo keeps the blanks as typed, while the answer names just the command word.
  EXPECT_EQ(send(cli, typed("  bogus  x\r")), 12u);
  ASSERT_TRUE(until_prompt(4));

  // Kept for later: its size proves the silence after Disconnect and marks where the second
  // session's output begins.
  const std::vector<Bytes> frames = frames_on(IntercomChannelIdCli);
  const std::string text = console_text(frames);
  const std::string help =
      "help\r\nCommands:\r\n"
      "  help         this list\r\n"
      "  device_info  the co-processor's identity\r\n"
      "  version      the firmware version\r\n"
      "  matter       a Matter controller: status, switch on|off, pair [fail]\r\n"
      "  ble          a phone: status, read SERVICE CHAR, write SERVICE CHAR TEXT\r\n"
      "  ble_per_test the Bluetooth packet-error-rate test\r\n"
      "  wifi_rf_test the Wi-Fi RF test\r\n"
      "  exit         end this console session\r\n"
      "\r\n917>: ";
  const std::string device_info =
      "device_info\r\nfirmware_version: 2.10.0-sim\r\nmac_address: 02:91:70:00:00:01\r\n\r\n917>: ";
  EXPECT_EQ(text, "\r\n917>: " + help + device_info + "  bogus  x\r\nUnknown command: bogus\r\n\r\n917>: ");
  // The help answer is longer than one frame's 63 bytes.
  EXPECT_GT(frames.size(), 6u);

  EXPECT_EQ(send(cli, Bytes{0x40}), 1u);  // Disconnect: no answer
  ASSERT_TRUE(run_until([] { return !host_coprocessor_console_active(); }, 1'000));
  EXPECT_EQ(send(cli, typed("help\r")), 6u);
  kernel_run_for(200);
  // The closed session neither echoes nor answers, so the frame count stays where it was.
  EXPECT_EQ(frames_on(IntercomChannelIdCli).size(), frames.size());

  // "exit" ends a session from the console's side: echo, then Disconnect.
  EXPECT_EQ(send(cli, Bytes{0x00}), 1u);
  ASSERT_TRUE(run_until([] { return host_coprocessor_console_active(); }, 1'000));
  EXPECT_EQ(send(cli, typed("exit\r")), 6u);
  ASSERT_TRUE(run_until([] { return !host_coprocessor_console_active(); }, 1'000));
  ASSERT_TRUE(run_until([&] { return frames_on(IntercomChannelIdCli).back() == Bytes{0x40}; }, 1'000));
  const std::vector<Bytes> after = frames_on(IntercomChannelIdCli);
  // Takes the second session's frames without the closing Disconnect, whose type 1 would fail
  // console_text's check for Data.
  EXPECT_EQ(console_text({after.begin() + static_cast<long>(frames.size()), after.end() - 1}), "\r\n917>: exit\r\n");
}

// The console's radio tests: entered by name with "start_app: 1", settings
// acknowledged, a Bluetooth burst of 1000 packets at 10% errors reported in
// pieces that add up to 900 passed and 100 failed, a Wi-Fi transmit until
// "tx_stop"; "exit" leaves a test for the prompt, not the session.
TEST_F(CoprocessorLinkTest, ConsoleRadioTestsReportCountersAtTheErrorRate) {
  IntercomChannel* cli = open(IntercomChannelIdCli);
  ASSERT_TRUE(wait_for_opens());
  // Sends text as one Data frame and checks that it was taken whole, header byte included.
  auto type = [&](std::string_view text) {
    Bytes frame(1 + text.size());
    frame[0] = static_cast<uint8_t>(0x80 | text.size());
    std::copy(text.begin(), text.end(), frame.begin() + 1);
    EXPECT_EQ(send(cli, frame), frame.size());
  };
  // The sum of a counter's lines ("<name>: <counter> N") in the text so far.
  auto sum = [](const std::string& counter) {
    const std::string text = console_text(frames_on(IntercomChannelIdCli));
    long total = 0;
    for (size_t at = 0; (at = text.find(": " + counter + " ", at)) != std::string::npos; ++at) {
      // The number starts after ": ", the counter's name and a blank, which is the name's length
      // plus 3. stol stops at the first character that isn't a digit.
      total += std::stol(text.substr(at + counter.size() + 3));
    }
    return total;
  };
  host_coprocessor_radio_test_set_error_rate(10);
  EXPECT_EQ(send(cli, Bytes{0x00}), 1u);  // Spawn
  type("ble_per_test\r");
  ASSERT_TRUE(run_until([&] { return sum("start_app:") == 1; }, 1'000));
  // Two commands in one frame; each carriage return ends one.
  type("mode 0\rrx\r");
  // Sees the test running first, since waiting straight away for "not running" could succeed
  // before it had begun.
  ASSERT_TRUE(run_until([] { return host_coprocessor_radio_test_running(); }, 1'000));
  ASSERT_TRUE(run_until([] { return !host_coprocessor_radio_test_running(); }, 20'000));
  // Lets the last counter lines cross the link before they are added up.
  kernel_run_for(200);
  EXPECT_EQ(sum("crc_pass_cnt:"), 900);
  EXPECT_EQ(sum("crc_fail_cnt:"), 100);
  EXPECT_EQ(sum("tx_dones:"), 0);
  type("exit\r");
  kernel_run_for(200);
  EXPECT_TRUE(host_coprocessor_console_active());
  EXPECT_TRUE(console_text(frames_on(IntercomChannelIdCli)).ends_with("exit\r\n\r\n917>: "));

  type("wifi_rf_test\r");
  type("set_rate MCS7\rtx_start\r");
  kernel_run_for(1'050);
  // The sum covers the whole session: one "start_app: 1" from each of the two tests.
  EXPECT_EQ(sum("start_app:"), 2);
  EXPECT_EQ(sum("tx_dones:"), 100);
  type("tx_stop\r");
  kernel_run_for(500);
  EXPECT_FALSE(host_coprocessor_radio_test_running());
  // The same total 500 ms later shows that tx_stop ended the count.
  EXPECT_EQ(sum("tx_dones:"), 100);
  const std::vector<std::string> lines = host_coprocessor_console_lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"ble_per_test", "mode 0", "rx", "exit", "wifi_rf_test", "set_rate MCS7",
                                             "tx_start", "tx_stop"}));
}

TEST_F(CoprocessorLinkTest, ResyncOfTheCoprocessorLosesAndRepeatsNothing) {
  IntercomChannel* wifi = open(IntercomChannelIdWifi);
  open(IntercomChannelIdInput);
  // Two bits for the two channels opened above, so the resync starts with both in use.
  ASSERT_TRUE(run_until([] { return host_coprocessor_device_opened() == 3; }, 1'000));
  ASSERT_TRUE(wait_for_opens());

  // Frames are on the wire when the request goes out.
  std::vector<Bytes> expected;
  // Every step differs, so a lost, repeated or swapped record would show in the comparison. Values
  // up to 30 fit the low byte, which leaves the high byte 0.
  for (int step = 1; step <= 30; ++step) {
    host_coprocessor_encoder(step);
    expected.push_back({2, 0, static_cast<uint8_t>(step), 0});
  }
  host_coprocessor_request_resync();
  // The count includes the sync at boot, so 2 means the requested one took place; in_sync adds
  // that it has finished.
  ASSERT_TRUE(run_until([] { return host_coprocessor_sync_count() == 2 && host_coprocessor_in_sync(); }, 2'000))
      << log();
  ASSERT_TRUE(until_frames(IntercomChannelIdInput, expected.size()));
  // until_frames is content with enough frames, so this extra time lets a repeated one turn up
  // before the exact comparison.
  kernel_run_for(200);
  EXPECT_EQ(frames_on(IntercomChannelIdInput), expected);

  // Both directions work after it.
  EXPECT_EQ(send(wifi, bytes("after")), 5u);
  ASSERT_TRUE(run_until([] { return host_coprocessor_frames_received(IntercomChannelIdWifi) == 1; }, 1'000));
  EXPECT_EQ(host_coprocessor_last_frames(IntercomChannelIdWifi).back(), bytes("after"));
  host_coprocessor_button(HostCoprocessorButtonBack, true);
  ASSERT_TRUE(until_frames(IntercomChannelIdInput, expected.size() + 1));
  EXPECT_EQ(frames_on(IntercomChannelIdInput).back(), (Bytes{0, 0, 1, 0}));
  // Looks at both ends: the model counts the bad frames it received, and the device logs its own.
  EXPECT_EQ(host_coprocessor_invalid_frames(), 0u);
  EXPECT_EQ(log().find("Corrupted frame"), std::string::npos) << log();
}

// Both directions at once: frames cross on the wire.
TEST_F(CoprocessorLinkTest, FramesCrossingBothWaysArriveIntact) {
  IntercomChannel* wifi = open(IntercomChannelIdWifi);
  open(IntercomChannelIdInput);
  ASSERT_TRUE(wait_for_opens());
  // The reports are handed over before the sends begin, so the co-processor has frames to deliver
  // while the device transmits.
  for (int step = 1; step <= 30; ++step) host_coprocessor_encoder(step);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(send(wifi, bytes("x")), 1u);
  ASSERT_TRUE(until_frames(IntercomChannelIdInput, 30));
  EXPECT_TRUE(run_until([] { return host_coprocessor_frames_received(IntercomChannelIdWifi) == 10; }, 1'000));
  EXPECT_EQ(log().find("Corrupted frame"), std::string::npos) << log();
}

}  // namespace
