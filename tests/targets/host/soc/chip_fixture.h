// The simulated chip alone, driven from the test's own thread in virtual
// time, over a data folder of its own.
#pragma once

#include "test_run_id.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kernel/kernel_controller.h"
#include "soc/host_chip.h"

class ChipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("chip-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" + test_run_id());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void configure(HostCardKind card = HostCardSdhc, uint32_t size_mib = 0) {
    KernelConfig config{true, true};
    kernel_init(&config);
    std::string dir = dir_.string();
    HostChipConfig chip{0, -1, dir.c_str(), card, size_mib};
    host_chip_configure(&chip);
  }
  // Time passes while the (simulated) processor does something else.
  static void spend_us(uint64_t us) { kernel_clock_consume(us * 1000); }
  std::filesystem::path path(const char* name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};
