#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kova_hal/kova_hal_nvm.h"
#include "storage_files.h"
#include "storage_fixture.h"
#include "toolbox/update_lib/update_fw_tar.h"
#include "update_bundle.h"

int t52_main(void);

namespace {

namespace fs = std::filesystem;

// How the files on the card differ from what was signed.
enum Change {
  Unchanged,
  StageBitOff,      // the stage differs from the manifest's CRC32 by one bit
  StageCrcKept,     // four bytes of the stage changed so that its CRC32 stays
  Unsigned,         // no signature beside the manifest
  OtherKey,         // signed by a key the chip does not hold
  ManifestChanged,  // the manifest changed after signing
  NoKeyInOtp,       // the chip holds no update key
  OtherTarget,      // signed whole, for another hardware target
};

struct Row {
  const char* name;
  size_t pointer_size;   // the manifest's path, in bytes (0: the usual path)
  size_t manifest_size;  // padded to this (0: as it is)
  Change change;
  bool no_table;        // the stage has no vector table
  const char* pointer;  // the pointer file's own text instead (null: the manifest's path)
  int status;           // the boot's end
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
  update_host_put(host("b") / "stage.bin", stage);
  const uint32_t crc = update_zlib_crc32(host("b") / "stage.bin");
  update_host_put(host("b") / "update.json",
                  update_manifest_json(crc, "stage.bin", row.change == OtherTarget ? 53 : 52));
  // The chip's key, or none; the bundle signed as the installer took it.
  const fs::path key = update_make_key(host("key.pem"));
  if (row.change != NoKeyInOtp) {
    ASSERT_TRUE(update_program_key(dir_, key));
  }
  if (row.change != Unsigned) {
    ASSERT_TRUE(update_sign_folder(host("b"), row.change == OtherKey ? update_make_key(host("other.pem")) : key,
                                   row.manifest_size));
  }
  std::string manifest = update_host_get(host("b") / "update.json");
  if (row.change == ManifestChanged) manifest.replace(manifest.find("test update"), 4, "best");
  const std::string signature = update_host_get(host("b") / "update.json.sig");
  // Then the card is changed, as a card reader could.
  if (row.change == StageBitOff) stage[100] = static_cast<char>(stage[100] ^ 0x10);
  if (row.change == StageCrcKept) update_change_keeping_crc32(stage, 100);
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
      if (row.change != Unsigned) {
        ASSERT_TRUE(storage_test_put(s, path + ".sig", signature));
      }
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
  EXPECT_EQ(line.find("no valid vector table"), std::string::npos) << line;
  EXPECT_EQ(line.find("interrupts enabled"), std::string::npos) << line;
  // Whatever the path did, the next boot is a normal one.
  boot_now();
  KovaHalNvmBootMode mode = KovaHalNvmBootModeUpdate;
  run_thread([&] { mode = kova_hal_nvm_get_boot_mode(); });
  EXPECT_EQ(mode, KovaHalNvmBootModeNormal);
}

// The card is removable: a stage the installer took, changed on the card
// before the next boot so that its CRC32 stays, is not run.
TEST_F(PlatformUpdateTest, AStageChangedOnTheCardAfterTheInstallIsNotRun) {
  const fs::path key = update_make_key(host("key.pem"));
  ASSERT_TRUE(update_program_key(dir_, key));
  EXPECT_TRUE(update_bundle_folder(host("b"), key, 3000));
  ASSERT_EQ(update_pack("bsdtar", host("b"), host("b.tar")), 0);
  const std::string bundle = update_host_get(host("b.tar"));
  std::string changed = update_host_get(host("b") / "stage.bin");
  update_change_keeping_crc32(changed, 200);
  update_host_put(host("changed.bin"), changed);
  ASSERT_EQ(update_zlib_crc32(host("changed.bin")), update_zlib_crc32(host("b") / "stage.bin"));
  ASSERT_NE(changed, update_host_get(host("b") / "stage.bin"));
  in_child([&] {
    boot_now();
    UpdateFwTarStatus status = UpdateFwTarStatusErrorUnknown;
    with_storage([&](Storage* s) {
      storage_simply_mkdir(s, "/ext/update");
      ASSERT_TRUE(storage_test_put(s, "/ext/update/upload.tar", bundle));
      status = update_fw_tar_stage("/ext/update/upload.tar", "/ext/update/update", nullptr);
      ASSERT_TRUE(storage_test_put(s, "/ext/update/update/stage.bin", changed));
    });
    EXPECT_EQ(status, UpdateFwTarStatusSuccess) << log();
    run_thread([] { kova_hal_nvm_set_boot_mode(KovaHalNvmBootModeUpdate); });
  });
  ASSERT_FALSE(HasFailure());
  const std::string err = host("stderr.txt").string();
  boot_firmware(err, kReset);
  EXPECT_EQ(update_host_get(err).find("jump to SRAM"), std::string::npos) << update_host_get(err);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, PlatformUpdateTest,
    testing::Values(Row{"good", 0, 0, Unchanged, false, nullptr, kJumped},
                    Row{"pointer_of_255_bytes", 255, 0, Unchanged, false, nullptr, kJumped},
                    Row{"pointer_of_256_bytes", 256, 0, Unchanged, false, nullptr, kReset},
                    Row{"manifest_of_2047_bytes", 0, 2047, Unchanged, false, nullptr, kJumped},
                    Row{"manifest_of_2048_bytes", 0, 2048, Unchanged, false, nullptr, kReset},
                    Row{"stage_one_bit_off", 0, 0, StageBitOff, false, nullptr, kReset},
                    // The card is removable: what the installer checked may have changed.
                    Row{"stage_changed_keeping_its_crc", 0, 0, StageCrcKept, false, nullptr, kReset},
                    Row{"unsigned", 0, 0, Unsigned, false, nullptr, kReset},
                    Row{"signed_by_another_key", 0, 0, OtherKey, false, nullptr, kReset},
                    Row{"manifest_changed_after_signing", 0, 0, ManifestChanged, false, nullptr, kReset},
                    Row{"no_key_in_otp", 0, 0, NoKeyInOtp, false, nullptr, kReset},
                    // Put on the card after the install: signed by the same key, for another device.
                    Row{"another_target", 0, 0, OtherTarget, false, nullptr, kReset},
                    // "/extupdate" is no "/ext": it is not read as "1:/update/...", where the manifest lies.
                    Row{"extupdate_is_not_ext", 0, 0, Unchanged, false, "/extupdate/update/update.json", kReset},
                    Row{"empty_pointer", 0, 0, Unchanged, false, "", kReset},
                    // Refused before the jump: the core is not locked up.
                    Row{"no_vector_table", 0, 0, Unchanged, true, nullptr, kReset}),
    [](const testing::TestParamInfo<Row>& param) { return std::string(param.param.name); });

}  // namespace
