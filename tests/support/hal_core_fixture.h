// The core runtime booted with the hardware layer as the firmware starts it
// (early start-up before the kernel, kova_hal_init in "Init"), and a peer
// that records what arrives at a serial port's far end, with its time.
#pragma once

#include "test_run_id.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "kernel/kernel_controller.h"
#include "soc/host_chip.h"

class HalCoreTest : public CoreTest {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps apart the runs of other build folders on this machine.
    dir_ = ::testing::TempDir() + "halcore-" + info->test_suite_name() + "-" + info->name() + "-" + test_run_id();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // A chip past its first start, whose option bytes are already loaded
    // (a new one resets once to load them).
    std::ofstream(dir_ + "/option_bytes.bin", std::ios::binary).write("\xAA\xF8\xEF\x0F", 4);
    CoreTest::SetUp();
  }
  void TearDown() override {
    CoreTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  void chip_config(HostChipConfig* chip) override {
    chip->data_dir = dir_.c_str();
    chip->card = HostCardNone;
  }
  bool with_hal() override { return true; }

 private:
  std::string dir_;
};

struct WirePeer {
  struct Char {
    uint64_t at_ns;
    uint16_t value;
    uint8_t errors;
  };
  std::vector<Char> got;

  void attach(HostSerialPort port, HostSerialLine line) {
    host_chip_serial_attach(port, &line, HostSerialPeer{receive, this});
  }
  std::string text() const {
    std::string s;
    for (const Char& c : got) s.push_back(static_cast<char>(c.value));
    return s;
  }

 private:
  static void receive(void* context, uint16_t value, uint8_t errors) {
    static_cast<WirePeer*>(context)->got.push_back(Char{kernel_clock_now_ns(), value, errors});
  }
};
