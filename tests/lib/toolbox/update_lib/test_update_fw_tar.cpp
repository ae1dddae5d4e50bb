#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "board/sd_card.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_nvm.h"
#include "storage_files.h"
#include "storage_fixture.h"
#include "toolbox/update_lib/update_config.h"
#include "toolbox/update_lib/update_fw_tar.h"
#include "toolbox/update_lib/update_leftovers.h"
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

  // `tar` on the host installed as /ext/update/upload.tar in a child's boot
  // (its reset ends it); then this one boots, staged for the update path.
  void install_in_child(const fs::path& tar) {
    const std::string bundle = update_host_get(tar);
    in_child(
        [&] {
          boot_now();
          with_storage([&](Storage* s) {
            storage_simply_mkdir(s, "/ext/update");
            ASSERT_TRUE(storage_test_put(s, "/ext/update/upload.tar", bundle));
            update_fw_tar_install("/ext/update/upload.tar");
          });
        },
        kHostExitResetBase + HostResetSoftware);
    boot_now();
    EXPECT_EQ(boot_mode(), KovaHalNvmBootModeUpdate);
    with_storage([&](Storage* s) {
      EXPECT_EQ(storage_test_get(s, UPDATE_POINTER_FILE_PATH), "/ext/update/update/update.json");
    });
  }
};

class UpdateFwTarToolTest : public UpdateFwTarResetTest, public testing::WithParamInterface<const char*> {};

TEST_P(UpdateFwTarToolTest, ABundleIsStagedForTheNextBoot) {
  const std::string tool = GetParam();
  EXPECT_TRUE(update_bundle_folder(host(tool), key(), 6000));
  ASSERT_EQ(update_pack(tool, host(tool), host("bundle.tar")), 0);
  install_in_child(host("bundle.tar"));
  with_storage([&](Storage* s) {
    for (const char* name : {"update.json", "stage.bin", "resources/readme.txt"}) {
      EXPECT_EQ(storage_test_get(s, std::string("/ext/update/update/") + name), update_host_get(host(tool) / name))
          << name;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(GnuTarAndBsdtar, UpdateFwTarToolTest, testing::Values("tar", "bsdtar"));

// The users' bundle tool: its bundle as real peers read it (bsdtar unpacks
// it, openssl verifies the signature with the public key, sha256sum checks
// the file list) and as the device installs it.
TEST_F(UpdateFwTarResetTest, TheBundleToolsBundleIsCheckedByPeersAndInstalled) {
  update_host_put(host("in") / "stage.bin", update_stage_image(5000, 4));
  update_host_put(host("in") / "res" / "a.txt", "a");
  update_host_put(host("in") / "res" / "sub" / "b.txt", "b");
  update_host_put(host("in") / "radio.bin", "radio firmware");
  const std::string tool = std::string("bash ") + TAVO_MAKE_BUNDLE;
  const std::string in = host("in").string();
  const CommandResult made =
      run_command(tool + " --stage " + in + "/stage.bin --key " + key().string() + " --resources " + in +
                  "/res --sil-radio-fw " + in + "/radio.bin --name 'tool update' --out " + host("tool.tar").string());
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_NE(made.output.find("4 payload files, stage stage.bin of 5000 bytes"), std::string::npos) << made.output;
  const std::string x = host("x").string();
  const CommandResult peers =
      run_command("mkdir -p " + x + " && bsdtar -xf " + host("tool.tar").string() + " -C " + x + " && openssl ec -in " +
                  key().string() + " -pubout -out " + x + "/../pub.pem 2>/dev/null && openssl dgst -sha256 -verify " +
                  x + "/../pub.pem -signature " + x + "/update.json.sig " + x + "/update.json && cd " + x +
                  " && sha256sum -c files.sha256 && cat update.json");
  ASSERT_EQ(peers.status, 0) << peers.output;
  EXPECT_NE(peers.output.find("Verified OK"), std::string::npos) << peers.output;
  EXPECT_NE(peers.output.find("res/sub/b.txt: OK"), std::string::npos) << peers.output;
  EXPECT_NE(peers.output.find("\"updater_sil_radio_fw\":\"radio.bin\""), std::string::npos) << peers.output;
  EXPECT_NE(peers.output.find("\"updater_resources\":\"res\""), std::string::npos) << peers.output;
  install_in_child(host("tool.tar"));
  with_storage([&](Storage* s) { EXPECT_EQ(storage_test_get(s, "/ext/update/update/res/sub/b.txt"), "b"); });
}

TEST(UpdateBundleTool, RefusesWhatTheDeviceCouldNotRun) {
  const std::filesystem::path dir = testing::TempDir() + "make-bundle-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  const std::filesystem::path key = update_make_key(dir / "key.pem");
  update_host_put(dir / "empty.bin", "");
  update_host_put(dir / "stage.bin", update_stage_image(100));
  update_host_put(dir / "update.json", "{}");
  const std::string tool = std::string("bash ") + TAVO_MAKE_BUNDLE + " --out " + (dir / "b.tar").string();
  const struct {
    std::string args, says;
  } cases[] = {
      {" --stage " + (dir / "empty.bin").string() + " --key " + key.string(), "the stage is 0 bytes"},
      {" --stage " + (dir / "stage.bin").string() + " --key " + (dir / "none.pem").string(), "no signing key"},
      {" --stage " + (dir / "stage.bin").string() + " --data " + dir.string(), "no signing key"},
      {" --stage " + (dir / "stage.bin").string() + " --key " + key.string() + " --dfu " +
           (dir / "update.json").string(),
       "a payload may not be named update.json"},
  };
  for (const auto& c : cases) {
    const CommandResult r = run_command(tool + c.args);
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "b.tar")) << c.args;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(UpdateFwTarTest, ABundleForAnotherTargetIsRefused) {
  EXPECT_TRUE(update_bundle_folder(host("b"), key(), 4096, 308));
  with_storage([&](Storage* s) { put_bundle(s, "tar", host("b")); });
  EXPECT_EQ(install_failing(), UpdateFwTarStatusErrorValidateManifest);
  EXPECT_NE(log().find("Failed to load updater configuration: Target mismatch"), std::string::npos) << log();
}

TEST_F(UpdateFwTarTest, AManifestInASubFolderIsNotFound) {
  EXPECT_TRUE(update_bundle_folder(host("b") / "inner", key()));
  with_storage([&](Storage* s) { put_bundle(s, "bsdtar", host("b")); });
  EXPECT_EQ(install_failing(), UpdateFwTarStatusErrorManifestNotFound);
  EXPECT_NE(log().find("Manifest file not found: /ext/update/update/update.json"), std::string::npos) << log();
}

TEST_F(UpdateFwTarTest, ASecondInstallRemovesTheFirstStagingFolder) {
  EXPECT_TRUE(update_bundle_folder(host("b"), key(), 4096, 53));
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
  EXPECT_TRUE(update_bundle_folder(host("b"), key()));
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

// What a power cut during an upload or its unpacking leaves goes at the
// next start: the archive and every staging folder but the one the pointer
// file names (the last staged update); other files of the folder stay.
// While an update holds the folder, the start leaves it alone.
TEST_F(UpdateFwTarTest, ACutUploadsLeftoversGoAtTheNextStart) {
  with_storage([](Storage* s) {
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/update"));
    for (const char* folder : {"/ext/update/beta", "/ext/update/firmware", "/ext/update/beta/deeper"}) {
      ASSERT_TRUE(storage_simply_mkdir(s, folder));
    }
    ASSERT_TRUE(storage_test_put(s, "/ext/update/upload.tar", std::string(3000, 't')));
    ASSERT_TRUE(storage_test_put(s, "/ext/update/beta/deeper/stage.bin", "half"));
    ASSERT_TRUE(storage_test_put(s, "/ext/update/firmware/update.json", "{}"));
    ASSERT_TRUE(storage_test_put(s, "/ext/update/directory.json", "{}"));
    ASSERT_TRUE(storage_test_put(s, UPDATE_POINTER_FILE_PATH, "/ext/update/firmware/update.json"));
    ASSERT_TRUE(update_hold_take());
    update_leftovers_on_system_start();  // held: nothing goes
    EXPECT_TRUE(storage_file_exists(s, "/ext/update/upload.tar"));
    EXPECT_TRUE(storage_dir_exists(s, "/ext/update/beta"));
    update_hold_give();
    update_leftovers_on_system_start();
    EXPECT_FALSE(storage_file_exists(s, "/ext/update/upload.tar"));
    EXPECT_FALSE(storage_common_exists(s, "/ext/update/beta"));
    EXPECT_TRUE(storage_file_exists(s, "/ext/update/firmware/update.json"));
    EXPECT_TRUE(storage_file_exists(s, "/ext/update/directory.json"));
    EXPECT_TRUE(update_hold_take());  // given back
    update_hold_give();
    // Without a cut upload, a folder that got its manifest is a staged
    // bundle and stays (it can be installed by its path); one that did not goes.
    ASSERT_TRUE(storage_simply_remove(s, UPDATE_POINTER_FILE_PATH));
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/update/half"));
    update_leftovers_on_system_start();
    EXPECT_TRUE(storage_file_exists(s, "/ext/update/firmware/update.json"));
    EXPECT_FALSE(storage_common_exists(s, "/ext/update/half"));
    EXPECT_TRUE(storage_file_exists(s, "/ext/update/directory.json"));
    // A bundle staged into the update folder itself keeps its folders, even
    // after a cut upload.
    ASSERT_TRUE(storage_test_put(s, "/ext/update/update.json", "{}"));
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/update/resources"));
    ASSERT_TRUE(storage_test_put(s, "/ext/update/upload.tar", "cut"));
    update_leftovers_on_system_start();
    EXPECT_TRUE(storage_dir_exists(s, "/ext/update/resources"));
    EXPECT_FALSE(storage_file_exists(s, "/ext/update/upload.tar"));
  });
  EXPECT_NE(log().find("Removing a cut upload: /ext/update/upload.tar"), std::string::npos) << log();
  EXPECT_NE(log().find("Removing a cut staging folder: /ext/update/beta"), std::string::npos) << log();
}

// The card pulled at each step of an install: the install says the card
// went (not what a check made of the missing files), and once the card is
// back the next start leaves no staging folder and no mark of one, the
// folder of an earlier install the pointer file names included.
TEST_F(UpdateFwTarTest, ACardPulledAtEachStepLeavesNoStagingFolderAfterTheNextStart) {
  EXPECT_TRUE(update_bundle_folder(host("b"), key()));
  static const char* pull_at = nullptr;
  const KovaLogHandler puller{
      [](const uint8_t* data, size_t size, void*) {
        if (pull_at != nullptr &&
            std::string_view(reinterpret_cast<const char*>(data), size).find(pull_at) != std::string_view::npos) {
          pull_at = nullptr;
          host_sd_card_set_inserted(false);
        }
      },
      nullptr};
  for (const char* step :
       {"Creating staging directory", "Unpacking TAR contents to", "TAR unpacked successfully", "Manifest found",
        "Checking manifest", "Updater stage from manifest", "Signed bundle checked", "Saving '"}) {
    SCOPED_TRACE(step);
    with_storage([&](Storage* s) {
      put_bundle(s, "tar", host("b"));
      // An earlier install's folder, as the pointer file names it.
      ASSERT_TRUE(storage_simply_mkdir(s, "/ext/update/update"));
      ASSERT_TRUE(storage_test_put(s, "/ext/update/update/update.json", "{}"));
      ASSERT_TRUE(storage_test_put(s, UPDATE_POINTER_FILE_PATH, "/ext/update/update/update.json"));
    });
    UpdateFwTarStatus status = UpdateFwTarStatusSuccess;
    with_storage([&](Storage*) {
      pull_at = step;
      kova_log_add_handler(puller);
      status = update_fw_tar_install("/ext/update/upload.tar");
      kova_log_remove_handler(puller);
    });
    EXPECT_EQ(pull_at, nullptr) << "never got to the step";
    pull_at = nullptr;
    EXPECT_EQ(status, UpdateFwTarStatusErrorNoCard) << log();
    EXPECT_STREQ(update_fw_tar_status_get_error_str(status), "Memory card removed: the update was not staged.");
    host_sd_card_set_inserted(true);
    with_storage([&](Storage* s) {
      kova_delay_ms(1100);  // the card is started again at the next request
      update_leftovers_on_system_start();
      EXPECT_FALSE(storage_common_exists(s, "/ext/update/update"));
      EXPECT_FALSE(storage_common_exists(s, UPDATE_STAGING_MARK_PATH));
      EXPECT_FALSE(storage_common_exists(s, "/ext/update/upload.tar"));
    });
    EXPECT_EQ(boot_mode(), KovaHalNvmBootModeNormal);
  }
  EXPECT_EQ(ext_list("update"), "");
}

// Once the card is back, the next install removes what the cut one left
// before it stages anything.
TEST_F(UpdateFwTarTest, TheNextInstallRemovesWhatACutOneLeft) {
  EXPECT_TRUE(update_bundle_folder(host("b"), key(), 4096, 53));
  with_storage([&](Storage* s) {
    put_bundle(s, "tar", host("b"));
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/cut"));
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/cut/update"));
    ASSERT_TRUE(storage_test_put(s, "/ext/cut/update/update.json", "{}"));
    ASSERT_TRUE(storage_test_put(s, UPDATE_STAGING_MARK_PATH, "/ext/cut/update"));
  });
  EXPECT_EQ(install_failing(), UpdateFwTarStatusErrorValidateManifest);
  with_storage([&](Storage* s) {
    EXPECT_FALSE(storage_common_exists(s, "/ext/cut/update"));
    EXPECT_TRUE(storage_common_exists(s, "/ext/cut"));
    EXPECT_FALSE(storage_common_exists(s, UPDATE_STAGING_MARK_PATH));
  });
  EXPECT_NE(log().find("Removing a cut staging folder: /ext/cut/update"), std::string::npos) << log();
}

// A mark is only ever a staging folder's path: one that names the card, a
// folder of the user's or a way out removes nothing, and the mark goes.
TEST_F(UpdateFwTarTest, AMarkThatNamesNoStagingFolderRemovesNothing) {
  for (const char* mark : {"/ext", "/ext/", "/ext/photos", "/ext/update/../photos/update", "/ext/a/./update",
                           "/ext//update", "/bkp/update", "update"}) {
    SCOPED_TRACE(mark);
    with_storage([&](Storage* s) {
      ASSERT_TRUE(storage_simply_mkdir(s, "/ext/photos"));
      ASSERT_TRUE(storage_test_put(s, "/ext/photos/a.txt", "a"));
      ASSERT_TRUE(storage_test_put(s, UPDATE_STAGING_MARK_PATH, mark));
      update_leftovers_remove_marked(s);
      EXPECT_TRUE(storage_file_exists(s, "/ext/photos/a.txt"));
      EXPECT_FALSE(storage_common_exists(s, UPDATE_STAGING_MARK_PATH));
    });
  }
  EXPECT_NE(log().find("The staging mark names no staging folder: /ext"), std::string::npos) << log();
}

}  // namespace
