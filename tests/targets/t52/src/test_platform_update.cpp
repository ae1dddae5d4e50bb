#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kova_hal/kova_hal_nvm.h"
#include "storage_files.h"
#include "storage_fixture.h"
#include "update_bundle.h"

int t52_main(void);

namespace {

namespace fs = std::filesystem;

struct Row {
  const char* name;
  size_t pointer_size;   // the manifest's path, in bytes (0: the usual path)
  size_t manifest_size;  // padded to this (0: as it is)
  bool bit_off;          // the stage on the card differs from the manifest's CRC32 by one bit
  bool no_table;         // the stage has no vector table
  const char* pointer;   // the pointer file's own text instead (null: the manifest's path)
  int status;            // the boot's end
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

constexpr int kJumped = kHostExitResetBase + HostResetSramImage;
constexpr int kReset = kHostExitResetBase + HostResetSoftware;

// The card is prepared in one boot, the update path runs in the next (both
// children, as boots of a device), and this process boots last to look.
class PlatformUpdateTest : public StorageTest, public testing::WithParamInterface<Row> {
 protected:
  bool boot_in_setup() override { return false; }
  void boot_now() { boot_with_storage(); }
  fs::path host(const std::string& name) const { return fs::path(dir_) / "host" / name; }

  // The firmware's entry point with the boot mode at Update; its standard
  // error (the chip's lines) into `err`.
  void boot_firmware(const std::string& err, int status) {
    in_child(
        [&] {
          int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          dup2(fd, STDERR_FILENO);
          KernelConfig config{true, false, 0};
          kernel_init(&config);
          HostChipConfig chip{0, -1, dir_.c_str(), HostCardSdhc, 260, nullptr, nullptr};
          host_chip_configure(&chip);
          t52_main();
        },
        status);
  }
};

TEST_P(PlatformUpdateTest, TheStageRunsOnlyWhenEveryLimitHolds) {
  const Row row = GetParam();
  std::string stage = update_stage_image(3000, 7);
  if (row.no_table) stage.replace(0, 8, std::string(8, '\x7f'));
  update_host_put(host("stage.bin"), stage);
  const uint32_t crc = update_zlib_crc32(host("stage.bin"));
  std::string manifest = update_manifest_json(crc);
  if (row.manifest_size != 0) manifest += std::string(row.manifest_size - manifest.size(), ' ');
  if (row.bit_off) stage[100] = static_cast<char>(stage[100] ^ 0x10);
  // A folder whose name brings the manifest's path to the row's length.
  std::string folder = "/ext/update/update";
  if (row.pointer_size != 0) folder = "/ext/u/" + std::string(row.pointer_size - 7 - 12, 'p');
  const std::string path = folder + "/update.json";
  in_child([&] {
    boot_now();
    with_storage([&](Storage* s) {
      for (const char* parent : {"/ext/u", "/ext/update"}) storage_simply_mkdir(s, parent);
      storage_simply_mkdir(s, folder.c_str());
      ASSERT_TRUE(storage_dir_exists(s, folder.c_str())) << folder;
      ASSERT_TRUE(storage_test_put(s, path, manifest));
      ASSERT_TRUE(storage_test_put(s, folder + "/stage.bin", stage));
      ASSERT_TRUE(storage_test_put(s, "/ext/.sys_update.txt", row.pointer != nullptr ? row.pointer : path));
    });
    run_thread([] { kova_hal_nvm_set_boot_mode(KovaHalNvmBootModeUpdate); });
  });
  ASSERT_FALSE(HasFailure());
  const std::string err = host("stderr.txt").string();
  boot_firmware(err, row.status);
  const std::string line = update_host_get(err);
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "host chip: jump to SRAM: update stage of 3000 bytes, CRC32 %08X, entry 0x20000009, stack 0x20270000",
                static_cast<unsigned>(crc));
  EXPECT_EQ(line.find(expected) != std::string::npos, row.status == kJumped) << line;
  if (row.no_table) {
    EXPECT_NE(line.find("no valid vector table"), std::string::npos) << line;
  }
  // Whatever the path did, the next boot is a normal one.
  boot_now();
  KovaHalNvmBootMode mode = KovaHalNvmBootModeUpdate;
  run_thread([&] { mode = kova_hal_nvm_get_boot_mode(); });
  EXPECT_EQ(mode, KovaHalNvmBootModeNormal);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, PlatformUpdateTest,
    testing::Values(Row{"good", 0, 0, false, false, nullptr, kJumped},
                    Row{"pointer_of_255_bytes", 255, 0, false, false, nullptr, kJumped},
                    Row{"pointer_of_256_bytes", 256, 0, false, false, nullptr, kReset},
                    Row{"manifest_of_2047_bytes", 0, 2047, false, false, nullptr, kJumped},
                    Row{"manifest_of_2048_bytes", 0, 2048, false, false, nullptr, kReset},
                    Row{"stage_one_bit_off", 0, 0, true, false, nullptr, kReset},
                    // "/extupdate" is no "/ext": it is not read as "1:/update/...", where the manifest lies.
                    Row{"extupdate_is_not_ext", 0, 0, false, false, "/extupdate/update/update.json", kReset},
                    Row{"empty_pointer", 0, 0, false, false, "", kReset},
                    Row{"no_vector_table", 0, 0, false, true, nullptr, kHostExitCrash}),
    [](const testing::TestParamInfo<Row>& param) { return std::string(param.param.name); });

}  // namespace
