#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kova/core/record.h"
#include "kova_hal/kova_hal_nvm.h"
#include "storage_files.h"
#include "storage_fixture.h"
#include "toolbox/update_lib/update_config.h"
#include "toolbox/update_lib/update_fw_tar.h"
#include "update_bundle.h"

namespace {

namespace fs = std::filesystem;

class UpdateFwTarTest : public StorageTest {
 protected:
  fs::path host(const std::string& name) const { return fs::path(dir_) / "host" / name; }
  fs::path key() const { return update_test_key(dir_); }

  // The bundle of `folder`, packed on the host by `tool`, as /ext/update/upload.tar.
  void put_bundle(Storage* s, const std::string& tool, const fs::path& folder,
                  const char* path = "/ext/update/upload.tar") {
    ASSERT_EQ(update_pack(tool, folder, host("bundle.tar")), 0);
    storage_simply_mkdir(s, "/ext/update");
    ASSERT_TRUE(storage_test_put(s, path, update_host_get(host("bundle.tar"))));
  }

  KovaHalNvmBootMode boot_mode() {
    KovaHalNvmBootMode mode = KovaHalNvmBootModeUpdate;
    run_thread([&] { mode = kova_hal_nvm_get_boot_mode(); });
    return mode;
  }

  // A failed install: its result, and neither the boot mode nor the pointer file changed.
  UpdateFwTarStatus install_failing(const char* path = "/ext/update/upload.tar") {
    UpdateFwTarStatus status = UpdateFwTarStatusSuccess;
    with_storage([&](Storage* s) {
      status = update_fw_tar_install(path);
      EXPECT_FALSE(storage_file_exists(s, UPDATE_POINTER_FILE_PATH));
    });
    EXPECT_EQ(boot_mode(), KovaHalNvmBootModeNormal);
    return status;
  }
};

// The install resets the device, which ends the run: it runs in a boot of
// a child process, and this one boots the card afterwards to look.
class UpdateFwTarResetTest : public UpdateFwTarTest {
 protected:
  bool boot_in_setup() override { return false; }
  void boot_now() { boot_with_storage(); }
};

class UpdateFwTarToolTest : public UpdateFwTarResetTest, public testing::WithParamInterface<const char*> {};

TEST_P(UpdateFwTarToolTest, ABundleIsStagedForTheNextBoot) {
  const std::string tool = GetParam();
  update_bundle_folder(host(tool), key(), 6000);
  in_child(
      [&] {
        boot_now();
        with_storage([&](Storage* s) {
          put_bundle(s, tool, host(tool));
          update_fw_tar_install("/ext/update/upload.tar");
        });
      },
      kHostExitResetBase + HostResetSoftware);
  boot_now();
  EXPECT_EQ(boot_mode(), KovaHalNvmBootModeUpdate);
  with_storage([&](Storage* s) {
    EXPECT_EQ(storage_test_get(s, UPDATE_POINTER_FILE_PATH), "/ext/update/update/update.json");
    for (const char* name : {"update.json", "stage.bin", "resources/readme.txt"}) {
      EXPECT_EQ(storage_test_get(s, std::string("/ext/update/update/") + name), update_host_get(host(tool) / name))
          << name;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(GnuTarAndBsdtar, UpdateFwTarToolTest, testing::Values("tar", "bsdtar"));

TEST_F(UpdateFwTarTest, ABundleForAnotherTargetIsRefused) {
  update_bundle_folder(host("b"), key(), 4096, 308);
  with_storage([&](Storage* s) { put_bundle(s, "tar", host("b")); });
  EXPECT_EQ(install_failing(), UpdateFwTarStatusErrorValidateManifest);
  EXPECT_NE(log().find("Failed to load updater configuration: Target mismatch"), std::string::npos) << log();
}

TEST_F(UpdateFwTarTest, AManifestInASubFolderIsNotFound) {
  update_bundle_folder(host("b") / "inner", key());
  with_storage([&](Storage* s) { put_bundle(s, "bsdtar", host("b")); });
  EXPECT_EQ(install_failing(), UpdateFwTarStatusErrorManifestNotFound);
  EXPECT_NE(log().find("Manifest file not found: /ext/update/update/update.json"), std::string::npos) << log();
}

TEST_F(UpdateFwTarTest, ASecondInstallRemovesTheFirstStagingFolder) {
  update_bundle_folder(host("b"), key(), 4096, 53);
  with_storage([&](Storage* s) {
    put_bundle(s, "tar", host("b"));
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/update/update"));
    ASSERT_TRUE(storage_test_put(s, "/ext/update/update/left.txt", "from before"));
  });
  EXPECT_EQ(install_failing(), UpdateFwTarStatusErrorValidateManifest);
  EXPECT_NE(log().find("Cleaning up directory recursively: /ext/update/update"), std::string::npos) << log();
  // The refused bundle went with it: nothing of either is left.
  with_storage([&](Storage* s) { EXPECT_FALSE(storage_dir_exists(s, "/ext/update/update")); });
}

// Entries that would land outside the staging folder end the unpacking,
// and nothing is written outside it.
TEST_F(UpdateFwTarTest, EntriesOutsideTheStagingFolderAreRefused) {
  update_bundle_folder(host("b"), key());
  update_host_put(host("escape.txt"), "escaped");
  for (const char* transform : {"s,^\\./escape,../escape,", "s,^\\./escape,/ext/escape,"}) {
    const std::string tar = host("evil.tar").string();
    ASSERT_EQ(run_command("tar --format gnu -P --transform '" + std::string(transform) + "' -cf '" + tar + "' -C '" +
                          host("").string() + "' ./escape.txt -C '" + host("b").string() + "' .")
                  .status,
              0);
    ASSERT_NE(run_command("tar -tvPf '" + tar + "'").output.find("escape.txt"), std::string::npos);
    with_storage([&](Storage* s) {
      storage_simply_mkdir(s, "/ext/update");
      ASSERT_TRUE(storage_test_put(s, "/ext/update/upload.tar", update_host_get(tar)));
    });
    EXPECT_EQ(install_failing(), UpdateFwTarStatusErrorUnpackTar) << transform;
    with_storage([&](Storage* s) {
      EXPECT_FALSE(storage_file_exists(s, "/ext/update/escape.txt"));
      EXPECT_FALSE(storage_file_exists(s, "/ext/escape.txt"));
    });
  }
  EXPECT_NE(log().find("Failed to unpack TAR contents to /ext/update/update"), std::string::npos) << log();
  EXPECT_NE(log().find("Failed to unpack update TAR."), std::string::npos) << log();
}

TEST_F(UpdateFwTarTest, AMissingBundleIsNotOpened) {
  EXPECT_EQ(install_failing("/ext/none/upload.tar"), UpdateFwTarStatusErrorCreateStagingDir);
  with_storage([&](Storage* s) { storage_simply_mkdir(s, "/ext/none"); });
  EXPECT_EQ(install_failing("/ext/none/upload.tar"), UpdateFwTarStatusErrorOpenTar);
  EXPECT_NE(log().find("Failed to open TAR file /ext/none/upload.tar"), std::string::npos) << log();
}

}  // namespace
