// The core runtime fixture over the simulated chip with a data folder of its
// own: the hardware layer's early start-up runs before the kernel, as in the
// firmware's main, and the test starts the modules it exercises. Tests boot
// themselves (with the card they want); a second boot() is a reset of the
// chip: a new run over the same data folder.
#pragma once

#include "test_run_id.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core_fixture.h"

class HalTest : public CoreTest {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("hal-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" + test_run_id());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    dir_text_ = dir_.string();
    run_thread_stack_ = 8192;
    CoreTest::SetUp();
  }
  void TearDown() override {
    CoreTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  bool boot_in_setup() override { return false; }
  bool with_hal_early() override { return true; }
  void chip_config(HostChipConfig* chip) override {
    chip->data_dir = dir_text_.c_str();
    chip->card = card_;
    chip->card_size_mib = card_size_mib_;
  }

  // A chip past its first start: PA15's pull-up option already cleared, so
  // the flash start-up does not reset it.
  void options_loaded() { write_file("option_bytes.bin", {0xAA, 0xF8, 0xEF, 0x0F}); }

  void boot(HostCardKind card = HostCardSdhc, uint32_t card_size_mib = 64) {
    card_ = card;
    card_size_mib_ = card_size_mib;
    CoreTest::boot();
  }

  void run_thread(std::function<void()> body, uint64_t max_ms = 120'000) {
    CoreTest::run_thread(std::move(body), max_ms);
  }

  std::filesystem::path path(const char* name) const { return dir_ / name; }

  std::vector<uint8_t> read_file(const char* name, size_t offset = 0, size_t size = SIZE_MAX) const {
    std::ifstream in(path(name), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<uint8_t> data;
    char c;
    while (data.size() < size && in.get(c)) data.push_back(static_cast<uint8_t>(c));
    return data;
  }
  void write_file(const char* name, const std::vector<uint8_t>& data) const {
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }

 private:
  std::filesystem::path dir_;
  std::string dir_text_;
  HostCardKind card_ = HostCardSdhc;
  uint32_t card_size_mib_ = 64;
};
