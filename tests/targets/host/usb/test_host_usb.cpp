// The computer's model against a scripted device on the controller model's
// device side: it reads what a computer reads, and a malformed descriptor
// ends enumeration with the reason (and a line on standard error).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kernel/kernel_controller.h"
#include "soc/host_chip.h"
#include "soc/host_soc_usb.h"
#include "usb/host_usb.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kDevice{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0x01, 0x00, 0x01, 0x01, 0, 0, 0, 1};
// One NCM function: interface association, communication interface with its
// Ethernet descriptor and notification endpoint, data interface alternates.
const Bytes kConfiguration{9,    2, 94,   0,    2,    1,    0,    0x80, 250, 8,    11, 0,    2,    2,    0x0D, 0,
                           0,    9, 4,    0,    0,    1,    2,    0x0D, 0,   0,    5,  0x24, 0,    0x10, 0x01, 5,
                           0x24, 6, 0,    1,    13,   0x24, 0x0F, 5,    0,   0,    0,  0,    0xEA, 0x05, 0,    0,
                           0,    6, 0x24, 0x1A, 0x00, 0x01, 0,    7,    5,   0x81, 3,  64,   0,    50,   9,    4,
                           1,    0, 0,    0x0A, 0,    1,    0,    9,    4,   1,    1,  2,    0x0A, 0,    1,    0,
                           7,    5, 0x82, 2,    0,    2,    0,    7,    5,   0x02, 2,  0,    2,    0};

// Answers standard requests from `descriptors` (by type), everything else
// with a stall, until the computer is done.
class ScriptedDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    KernelConfig config{true, true};
    kernel_init(&config);
    HostChipConfig chip{};
    chip.log_level = -1;
    host_chip_configure(&chip);
    host_usb_attach(nullptr, nullptr);
  }
  void TearDown() override { host_usb_plug(false); }

  void run(std::map<uint8_t, Bytes> descriptors) {
    host_chip_usb_connect(true);
    host_usb_plug(true);
    static uint8_t buffer[512];
    for (int i = 0; i < 200 && host_usb_state() == HostUsbStateEnumerating; ++i) {
      HostUsbEvent e;
      if (!host_chip_usb_event_pop(&e)) break;
      if (e.kind != HostUsbEventSetup) continue;
      const uint8_t request = e.setup[1], type = e.setup[3];
      const uint16_t length = uint16_t(e.setup[6] | e.setup[7] << 8);
      if (request == 6 && descriptors.count(type)) {
        const Bytes& d = descriptors[type];
        const size_t n = std::min<size_t>(d.size(), length);
        std::memcpy(buffer, d.data(), n);
        host_chip_usb_ep_transfer(0x80, buffer, uint32_t(n));
        host_chip_usb_ep_transfer(0x00, nullptr, 0);  // the computer's status stage
      } else if (request == 5 || request == 9) {
        host_chip_usb_ep_transfer(0x80, nullptr, 0);
      } else {
        host_chip_usb_ep_stall(0x80, true);
      }
    }
  }
};

TEST_F(ScriptedDevice, AMalformedDeviceDescriptorEndsEnumeration) {
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
    const char* error;
  } cases[] = {
      {"length not 18", 0, 17, "malformed device descriptor"},
      {"wrong type", 1, 2, "malformed device descriptor"},
      {"no configuration", 17, 0, "malformed device descriptor"},
      {"control packet of 50", 7, 50, "bad control packet size"},
  };
  for (const Case& c : cases) {
    Bytes device = kDevice;
    device[c.at] = c.value;
    testing::internal::CaptureStderr();
    run({{1, device}});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(host_usb_state(), HostUsbStateFailed) << c.what;
    EXPECT_EQ(host_usb_error(), c.error) << c.what;
    EXPECT_NE(err.find(std::string("usb host: enumeration failed: ") + c.error), std::string::npos) << err;
    host_usb_plug(false);
  }
}

TEST_F(ScriptedDevice, AConfigurationIsWalkedWithinItsTotalLength) {
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
    const char* error;
  } cases[] = {
      {"an endpoint runs past the end", 87, 9, "configuration descriptor runs past its total length"},
      {"a zero-length descriptor", 9, 0, "configuration descriptor runs past its total length"},
      {"three interfaces named", 4, 3, "configuration names 3 interfaces, has 2"},
      {"no bulk IN endpoint", 83, 3, "no complete CDC-NCM function"},
      {"short Ethernet descriptor", 36, 12, "malformed Ethernet networking descriptor"},
  };
  for (const Case& c : cases) {
    Bytes configuration = kConfiguration;
    configuration[c.at] = c.value;
    testing::internal::CaptureStderr();
    run({{1, kDevice}, {2, configuration}});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(host_usb_state(), HostUsbStateFailed) << c.what;
    EXPECT_EQ(host_usb_error(), c.error) << c.what;
    host_usb_plug(false);
  }
}

TEST_F(ScriptedDevice, ADeviceWhoseMacStringIsNoAddressIsNotBound) {
  // Every string request gets the language list: enumeration goes as far as
  // the MAC address string, which a computer cannot bind without.
  run({{1, kDevice}, {2, kConfiguration}, {3, Bytes{4, 3, 0x09, 0x04}}});
  EXPECT_EQ(host_usb_state(), HostUsbStateFailed);
  EXPECT_EQ(host_usb_descriptors().configuration, kConfiguration);
  EXPECT_EQ(host_usb_error(), "MAC address string is not 12 hexadecimal digits");
}

}  // namespace
