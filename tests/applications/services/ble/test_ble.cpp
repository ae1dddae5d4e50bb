// The Bluetooth service against the simulated co-processor over the
// device's own link, with the power service on the board's charger, in
// virtual time: the set-up that a start brings, the values a phone reads,
// the writes a phone makes, battery notifications, and frames from a broken
// co-processor.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ble/ble.h"
#include "ble/ble_i.h"
#include "board/coprocessor/host_coprocessor.h"
#include "board/coprocessor/host_coprocessor_ble.h"
#include "board/host_board.h"
#include "hal_core_fixture.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_info.h"
#include "log_line.h"
#include "power/power.h"
#include "soc/host_chip.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The string's characters without a terminating zero, so text("52") is two bytes.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Builds a raw link frame: an 8-byte header of type, command, service and a zero byte, then the
// data size as 32 bits, lowest byte first, with the data after it. For 600 data bytes the size
// goes out as 58 02 00 00 and the whole frame is 608 bytes long.
Bytes frame(uint8_t type, uint8_t command, uint8_t service, const Bytes& data) {
  Bytes f{type, command, service, 0};
  const auto size = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(size >> (8 * i)));
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// A phone's write as the co-processor sends it.
Bytes notify(uint8_t service, uint8_t characteristic, const Bytes& value) {
  // The value's size takes one byte, so a value must stay under 256 bytes for the frame to be well
  // formed. An 80-byte value makes 82 data bytes and, with the header, a frame of 90.
  Bytes data{characteristic, static_cast<uint8_t>(value.size())};
  data.insert(data.end(), value.begin(), value.end());
  return frame(BleIntercomFrameTypeNotification, BleCommandServiceNotify, service, data);
}

class BleTest : public HalCoreTest {
 protected:
  // SetUp below boots by itself, because the co-processor must be attached and the three services
  // started as part of that boot.
  bool boot_in_setup() override { return false; }

  void SetUp() override {
    run_thread_stack_ = 8192;
    HalCoreTest::SetUp();
    boot([] { host_coprocessor_attach(nullptr); },
         [] {
           kova_thread_start(kova_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr));
           kova_thread_start(kova_thread_alloc_service("PowerSrv", 2048, power_srv_app, nullptr));
           kova_thread_start(kova_thread_alloc_service("BleSrv", 2048, ble_srv, nullptr));
         });
    // Both signs are needed: the device has opened its Ble channel, and its log says that the
    // other side is ready too. A test that began on the first alone could call the service before
    // the link works both ways.
    std::function<bool()> ready = [this] {
      return (host_coprocessor_device_opened() & (1u << IntercomChannelIdBle)) != 0 &&
             log().find("OTHER side ready: Ble") != std::string::npos;
    };
    // The kernel call takes a plain function and a context pointer, so the capturing check travels
    // as the context. `ready` is a local that outlives the call.
    ASSERT_TRUE(kernel_run_until([](void* c) { return (*static_cast<std::function<bool()>*>(c))(); }, &ready, 5'000))
        << log();
  }

  // Runs `body` with the service's record open.
  void with_ble(std::function<void(Ble*)> body, uint64_t max_ms = 60'000) {
    // A failed ASSERT inside `body` returns from `body` only, so the record is still closed.
    run_thread(
        [&] {
          auto* ble = static_cast<Ble*>(kova_record_open(RECORD_BLE));
          body(ble);
          kova_record_close(RECORD_BLE);
        },
        max_ms);
  }

  // Started, and every service set up.
  static void start(Ble* ble) {
    // An ASSERT that fails here leaves this helper but not the calling test body, which runs on
    // after the failure is recorded.
    ASSERT_TRUE(ble_start(ble));
    kova_delay_ms(200);
    // One bit for each of the services 0 to 3: 1 + 2 + 4 + 8 = 0x0F.
    ASSERT_EQ(host_coprocessor_ble_state().set_up, 0x0F);
  }

  // The value as the device's own service object holds it, as opposed to what the phone sees
  // through phone_read.
  static Bytes device_value(Ble* ble, uint8_t service, uint8_t characteristic) {
    uint8_t out[BLE_SERVICE_FRAME_SIZE];
    size_t size = 0;
    EXPECT_TRUE(ble_characteristic_get(&ble->services[service], characteristic, out, &size));
    return Bytes(out, out + size);
  }

  // An unreachable characteristic yields a marker text, so a comparison fails with a readable
  // message. Tests that expect no answer ask the host function directly and check for an empty
  // optional.
  static Bytes phone_read(uint8_t service, uint8_t characteristic) {
    return host_coprocessor_ble_phone_read(service, characteristic).value_or(text("(unreachable)"));
  }

  // Counts occurrences in the log so far; the search resumes one character after each hit, so
  // overlapping matches would count too.
  size_t count(const std::string& s) const {
    size_t n = 0;
    for (size_t at = log().find(s); at != std::string::npos; at = log().find(s, at + 1)) ++n;
    return n;
  }
};

// Walks all the device information entries and keeps the value whose key equals `wanted`. The
// result is empty when no key matches, and the last one wins if a key repeats.
std::string info_value(const char* wanted) {
  struct Find {
    const char* key;
    std::string value;
  } find{wanted, {}};
  kova_hal_info_get(
      [](const char* key, const char* value, bool, void* c) {
        auto* f = static_cast<Find*>(c);
        if (std::string(key) == f->key) f->value = value;
      },
      '_', &find);
  return find.value;
}

TEST_F(BleTest, StartSetsUpEveryServiceAndThePhoneReadsTheDevicesValues) {
  with_ble([this](Ble* ble) {
    EXPECT_FALSE(host_coprocessor_ble_phone_read(0, 0).has_value()) << "the radio is off before the start";
    start(ble);
    EXPECT_EQ(host_coprocessor_ble_state().state, BleServiceStateAdvertising);
    EXPECT_EQ(phone_read(0, 0), text(info_value("u5_hardware_uid")));
    EXPECT_EQ(phone_read(0, 1), text("52"));
    EXPECT_EQ(phone_read(0, 2), text(info_value("u5_firmware_commit")));
    auto* power = static_cast<Power*>(kova_record_open(RECORD_POWER));
    PowerInfo info{};
    power_get_info(power, &info);
    kova_record_close(RECORD_POWER);
    uint8_t level = 0, status[3];
    ble_battery_values(info, &level, status);
    // The expected bytes come from the service's own conversion, so these two lines check that the
    // values reach the phone; the bit checks below look at the conversion itself.
    EXPECT_EQ(phone_read(1, 0), Bytes{info.charge});
    EXPECT_EQ(phone_read(1, 1), Bytes(status, status + 3));
    // On USB: present, wired source, charging (1) or not (2), level 1, type 2.
    const uint16_t state = status[1] | status[2] << 8;
    // Bytes 1 and 2 of the status form a 16-bit word, low byte first. A word of 0x0401 passes both
    // checks: bit 0 is set, and 0x0401 >> 9 is 2.
    EXPECT_EQ(state & 1, 1);
    EXPECT_EQ((state >> 9) & 7, 2);
    for (uint8_t s : {2, 3}) {
      for (uint8_t c : {0, 1}) EXPECT_EQ(phone_read(s, c), Bytes(5, 0)) << int(s) << " " << int(c);
    }
    // A second query after the set-up changes nothing.
    EXPECT_TRUE(ble_start(ble));
    kova_delay_ms(200);
    EXPECT_TRUE(ble_stop(ble));
    EXPECT_EQ(host_coprocessor_ble_state().state, BleServiceStateReady);
    EXPECT_FALSE(host_coprocessor_ble_phone_read(0, 0).has_value()) << "the radio is off after the stop";
  });
  // Exactly one ready line for each service, although ble_start ran twice, shows that the second
  // start did not repeat the set-up.
  for (const char* name : {"Device Information", "Battery Service", "Nordic UART", "HM10 UART"}) {
    EXPECT_EQ(count(std::string(log_line("BleServiceBase")) + name + " ready"), 1u) << name << "\n" << log();
  }
}

TEST_F(BleTest, WritesFromThePhoneArriveAtTheDevice) {
  with_ble([this](Ble* ble) {
    start(ble);
    ASSERT_TRUE(host_coprocessor_ble_phone_write(2, 0, text("hello")));
    kova_delay_ms(50);
    // Five bytes is the longest value this characteristic takes; the broken-frames test below
    // sends six and expects a drop.
    EXPECT_EQ(device_value(ble, 2, 0), text("hello"));
    EXPECT_NE(log().find(log_line("BleServiceBase", "Nordic UART - Uart Rx written, 5 bytes")), std::string::npos)
        << log();
    // The co-processor console's phone, as a person would use it.
    {
      // The console calls need the model lock held by the caller. The scope ends before the delay
      // below, during which the write has to travel to the device.
      std::lock_guard lock(host_chip_model_mutex());
      EXPECT_EQ(host_coprocessor_ble_console("write 3 1 ab"), "done\r\n");
      // 61 and 62 are the hex codes of "a" and "b".
      EXPECT_EQ(host_coprocessor_ble_console("read 3 1"), "6162 \"ab\"\r\n");
      EXPECT_EQ(host_coprocessor_ble_console("read 7 1"), "error: not reachable\r\n");
    }
    kova_delay_ms(50);
    // The value held five zero bytes before; its length now follows the write, with no padding
    // left behind.
    EXPECT_EQ(device_value(ble, 3, 1), text("ab"));
    // A shorter value fits; the phone cannot reach a characteristic that
    // does not exist.
    EXPECT_FALSE(host_coprocessor_ble_phone_write(2, 5, text("x")));
  });
}

TEST_F(BleTest, TheCoprocessorAsksForASetUpAgainAndGetsIt) {
  with_ble([this](Ble* ble) {
    start(ble);
    const uint32_t requests = host_coprocessor_ble_state().requests;
    host_coprocessor_ble_request_setup(BleServiceIndexBattery);
    kova_delay_ms(100);
    EXPECT_EQ(host_coprocessor_ble_state().requests, requests + 1);
  });
  // One ready line from the start and one from the co-processor's request.
  EXPECT_EQ(count("Battery Service ready"), 2u) << log();
}

TEST_F(BleTest, PowerEventsReachThePhoneAsPairsOfNotifications) {
  with_ble([](Ble* ble) {
    start(ble);
    // Taken after the start, so notifications sent during the set-up are not counted.
    const uint32_t before = host_coprocessor_ble_state().notifications;
    bq25798_model_set_usb(host_board_charger(), false);
    kova_delay_ms(3000);
    const uint32_t sent = host_coprocessor_ble_state().notifications - before;
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(sent % 2, 0u) << "level and status go together";
    auto* power = static_cast<Power*>(kova_record_open(RECORD_POWER));
    PowerInfo info{};
    power_get_info(power, &info);
    kova_record_close(RECORD_POWER);
    EXPECT_EQ(phone_read(1, 0), Bytes{info.charge});
  });
}

// A co-processor that stops answering costs the call an error within its
// bound; the answer that comes late finds no call, and the next call is
// served again.
TEST_F(BleTest, AnUnansweredCallEndsWithinItsBoundAndTheNextIsServed) {
  with_ble([&](Ble* ble) {
    start(ble);
    host_coprocessor_ble_set_silent(true);
    const uint32_t begin = kova_get_tick();
    EXPECT_FALSE(ble_stop(ble));
    const uint32_t waited = kova_get_tick() - begin;
    // The lower bound shows that the call really waited for an answer; the upper one allows 100 ms
    // for scheduling. With the 2000 ms named in the log, that is 2000 to 2100.
    EXPECT_GE(waited, BLE_CALL_TIMEOUT_MS);
    EXPECT_LE(waited, BLE_CALL_TIMEOUT_MS + 100);
    // The late answer is sent by hand while the model is still silent. It must be dropped, not
    // kept as the answer to the next ble_stop.
    host_coprocessor_ble_send_raw(frame(BleIntercomFrameTypeResponse, BleCommandDisable, 0, {}));
    kova_delay_ms(50);
    host_coprocessor_ble_set_silent(false);
    EXPECT_TRUE(ble_stop(ble));
  });
  EXPECT_NE(log().find("No response to command 1 within 2000 ms"), std::string::npos) << log();
  EXPECT_NE(log().find("Response 1 without its call dropped"), std::string::npos);
}

// One malformed frame: `what` names the case in a failure message, `log_line` is the text the log
// must contain after it.
struct BadFrame {
  const char* what;
  Bytes frame;
  std::string log_line;
};

TEST_F(BleTest, FramesThatBreakTheFormAreDroppedWithALogLine) {
  const BadFrame cases[] = {
      {"a value longer than its characteristic", notify(2, 0, text("sixsix")),
       "Nordic UART - Uart Rx: value of 6 bytes longer than its 5, dropped"},
      {"a value longer than a variable one's first", notify(0, 1, text("520")),
       "Hardware Revision: value of 3 bytes longer than its 2, dropped"},
      {"a characteristic the service lacks", notify(1, 7, text("x")), "Battery Service - no characteristic 7"},
      {"a service out of range", notify(9, 0, text("x")), log_line('W', "BLE", "Dropped frame for service 9")},
      {"a service index of 255", notify(255, 0, text("x")), "Dropped frame for service 255"},
      {"a frame longer than the service's buffer", notify(2, 0, Bytes(80, 'a')),
       "Nordic UART - frame of 90 bytes dropped"},
      {"a frame over the receive limit", frame(2, 6, 2, Bytes(600, 0)), "Dropped frame of 608 bytes"},
      {"a header cut short", Bytes{2, 6, 2}, "Dropped frame of 3 bytes"},
      {"a data size that lies", Bytes{2, 6, 2, 0, 0xFF, 0xFF, 0, 0, 1, 2}, "claiming 65535 data bytes"},
      {"a notification whose value size lies", frame(2, 6, 2, Bytes{0, 40, 'a'}),
       "Nordic UART - notification of 3 bytes dropped"},
  };
  with_ble([&](Ble* ble) {
    start(ble);
    for (const BadFrame& c : cases) {
      // The log is never cleared between cases, so each expected text has to differ from those
      // before it; a repeated text would match the older line.
      host_coprocessor_ble_send_raw(c.frame);
      kova_delay_ms(50);
      EXPECT_NE(log().find(c.log_line), std::string::npos) << c.what << "\n" << log();
    }
    // Oversized values are refused whole, not cut to fit: both characteristics still hold what the
    // set-up gave them.
    EXPECT_EQ(device_value(ble, 2, 0), Bytes(5, 0));
    EXPECT_EQ(device_value(ble, 0, 1), text("52"));
    // The service goes on taking good frames.
    ASSERT_TRUE(host_coprocessor_ble_phone_write(2, 0, text("ok")));
    kova_delay_ms(50);
    EXPECT_EQ(device_value(ble, 2, 0), text("ok"));
    EXPECT_TRUE(ble_stop(ble));
  });
}

}  // namespace
