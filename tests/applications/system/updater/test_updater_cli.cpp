#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "cli/cli_registry.h"
#include "firmware_applications_t52/applications.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_nvm.h"
#include "pipe_terminal.h"
#include "storage_files.h"
#include "storage_fixture.h"
#include "toolbox/update_lib/update_fw_tar.h"
#include "update_bundle.h"
#include "updater/updater_cli.h"

namespace {

namespace fs = std::filesystem;

const char kUsage[] = "Usage:\r\nupdate <917|917_ta|install|install_tar|install_web> path\r\n";
const char kDebugUsage[] = "Usage:\r\nupdate <917|917_ta|917_probe|install|install_tar|install_web> path\r\n";

// The stack each path that checks a bundle's signature declares: the
// "update" command's row, the web server's and the settings application's.
size_t declared_stack(const TessandInternalApplication* rows, size_t count, const char* name) {
  for (size_t i = 0; i < count; ++i) {
    if (std::strcmp(rows[i].name, name) == 0) return rows[i].stack_size;
  }
  ADD_FAILURE() << name;
  return 1024;
}

size_t update_command_stack() {
  for (size_t i = 0; i < TESSAND_CLI_COMMANDS_COUNT; ++i) {
    if (std::strcmp(TESSAND_CLI_COMMANDS[i].name, "update") == 0) return TESSAND_CLI_COMMANDS[i].stack_size;
  }
  ADD_FAILURE() << "no update row";
  return 1024;
}

class UpdaterCliTest : public StorageTest {
 protected:
  fs::path host(const std::string& name) const { return fs::path(dir_) / "host" / name; }
  fs::path key() const { return update_test_key(dir_); }

  // The command's output for each line, between the echo and the next prompt.
  void expect_outputs(const std::vector<std::pair<std::string, std::string>>& cases) {
    run_thread(
        [&] {
          CliRegistry* registry = cli_registry_alloc();
          cli_registry_add_command_ex(registry, "update", CliCommandFlagDefault, update_cli_command, nullptr,
                                      update_command_stack());
          {
            PipeTerminal terminal(registry);
            terminal.read_until(">: ");
            for (const auto& [line, out] : cases) {
              terminal.type(line + "\r");
              const std::string seen = terminal.read_until("\r\n>: ", 60'000);
              EXPECT_EQ(PipeTerminal::escaped(seen), PipeTerminal::escaped(line + "\r\n" + out + "\r\n>: ")) << line;
            }
          }
          cli_registry_free(registry);
        },
        600'000);
  }
};

TEST_F(UpdaterCliTest, UsageAndAMissingCoprocessorImage) {
  expect_outputs({
      {"update", kUsage},
      {"update install", kUsage},
      {"update 917_probe", kUsage},  // a path is needed without the debug flag
      {"update flash /ext/x", kUsage},
      // A missing image fails each of the three attempts before the boot
      // loader is reached.
      {"update 917 /ext/fw.bin",
       "Update in progress\r\nUpdate failed, retrying (1/3)\r\nUpdate in progress\r\nUpdate failed, retrying "
       "(2/3)\r\nUpdate in progress\r\nUpdate failed\r\n"},
      // A download needs the network: the simulator's tests fetch from a peer.
      {"update install_web", kUsage},
  });
  run_thread([] { kova_hal_nvm_set_flag(KovaHalNvmFlagDebug); });
  // The probe itself needs the co-processor: the whole-firmware tests run it.
  expect_outputs({{"update", kDebugUsage}});
  run_thread([] { kova_hal_nvm_reset_flag(KovaHalNvmFlagDebug); });
}

TEST_F(UpdaterCliTest, FailedInstallsSayWhy) {
  EXPECT_TRUE(update_bundle_folder(host("b"), key(), 4096, 53));
  ASSERT_EQ(update_pack("bsdtar", host("b"), host("b.tar")), 0);
  update_host_put(host("m") / "update.json", update_manifest_json(0, "none.bin"));
  ASSERT_TRUE(update_sign_folder(host("m"), key()));
  with_storage([&](Storage* s) {
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/u"));
    ASSERT_TRUE(storage_test_put(s, "/ext/u/b.tar", update_host_get(host("b.tar"))));
    const std::string whole = update_host_get(host("b.tar"));
    ASSERT_TRUE(storage_test_put(s, "/ext/u/cut.tar", whole.substr(0, whole.size() / 2)));
    for (const char* name : {"update.json", "update.json.sig", "files.sha256"}) {
      ASSERT_TRUE(storage_test_put(s, std::string("/ext/u/") + name, update_host_get(host("m") / name)));
    }
  });
  expect_outputs({
      {"update install_tar /ext/u/b.tar",
       "Installing update bundle from: /ext/u/b.tar\r\nBundle refused: Target mismatch\r\nUpdate failed\r\n"},
      // Whatever fails, the console says what the API would answer.
      {"update install_tar /ext/u/cut.tar",
       "Installing update bundle from: /ext/u/cut.tar\r\nFailed to unpack update TAR.\r\nUpdate failed\r\n"},
      {"update install_tar /ext/u/none.tar",
       "Installing update bundle from: /ext/u/none.tar\r\nFailed to unpack update TAR.\r\nUpdate failed\r\n"},
      {"update install /ext/u/update.json",
       "Installing update bundle from: /ext/u/update.json\r\nFailed to load updater configuration: Stage missing\r\n"},
      // The refused bundle's staging folder went with it.
      {"update install /ext/u/update/update.json",
       "Installing update bundle from: /ext/u/update/update.json\r\nFailed to load updater configuration: Manifest "
       "path invalid\r\n"},
  });
  with_storage([&](Storage* s) { EXPECT_FALSE(storage_file_exists(s, "/ext/.sys_update.txt")); });
}

// While another update holds the card's update files (an upload, a
// download, an install), every update command says so and does nothing:
// the manifest install writes the pointer file and the boot mode too, and
// the probe restarts the co-processor into its boot loader.
TEST_F(UpdaterCliTest, EveryUpdateCommandWaitsForNoOtherUpdate) {
  EXPECT_TRUE(update_bundle_folder(host("b"), key(), 4096, 52));
  ASSERT_EQ(update_pack("tar", host("b"), host("b.tar")), 0);
  with_storage([&](Storage* s) {
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/u"));
    ASSERT_TRUE(storage_test_put(s, "/ext/u/b.tar", update_host_get(host("b.tar"))));
  });
  run_thread([] {
    kova_hal_nvm_set_flag(KovaHalNvmFlagDebug);
    ASSERT_TRUE(update_hold_take());
  });
  const std::string held = "Another update is in progress\r\nUpdate failed\r\n";
  expect_outputs({
      {"update install /ext/u/update/update.json", held},
      {"update install_tar /ext/u/b.tar", held},
      {"update install_web http://10.0.2.2/b.tar", held},
      {"update 917 /ext/fw.bin", held},
      {"update 917_ta /ext/fw.bin", held},
      {"update 917_probe", held},
  });
  run_thread([] {
    update_hold_give();
    kova_hal_nvm_reset_flag(KovaHalNvmFlagDebug);
  });
  with_storage([&](Storage* s) {
    EXPECT_FALSE(storage_file_exists(s, "/ext/.sys_update.txt"));
    EXPECT_FALSE(storage_common_exists(s, "/ext/u/update"));
  });
  run_thread([] { EXPECT_EQ(kova_hal_nvm_get_boot_mode(), KovaHalNvmBootModeNormal); });
}

// Each refused bundle says why on the console and leaves neither its
// files nor a pointer file; a good one signed the same way reboots.
TEST_F(UpdaterCliTest, InstallTarRefusesBundlesNotSignedWhole) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::vector<std::string> tars;
  for (const UpdateRefusedBundle& b : update_refused_bundles()) {
    b.make(host(b.name), key());
    ASSERT_EQ(update_pack("tar", host(b.name), host(b.name).string() + ".tar"), 0) << b.name;
    tars.push_back(update_host_get(host(b.name).string() + ".tar"));
    const std::string path = std::string("/ext/r/") + b.name + ".tar";
    lines.emplace_back("update install_tar " + path, "Installing update bundle from: " + path +
                                                         "\r\nBundle refused: " + b.reason + "\r\nUpdate failed\r\n");
  }
  with_storage([&](Storage* s) {
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/r"));
    for (size_t i = 0; i < tars.size(); ++i) {
      ASSERT_TRUE(storage_test_put(s, "/ext/r/" + std::string(update_refused_bundles()[i].name) + ".tar", tars[i]));
    }
  });
  expect_outputs(lines);
  with_storage([&](Storage* s) {
    EXPECT_FALSE(storage_dir_exists(s, "/ext/r/update"));
    EXPECT_FALSE(storage_file_exists(s, "/ext/.sys_update.txt"));
  });
  KovaHalNvmBootMode mode = KovaHalNvmBootModeUpdate;
  run_thread([&] { mode = kova_hal_nvm_get_boot_mode(); });
  EXPECT_EQ(mode, KovaHalNvmBootModeNormal);
}

// The device's stack left (the host's scaled back by the kernel's factor)
// when the command's thread is done.
uint32_t g_command_stack_left = 0;
void measured_update(PipeSide* pipe, KovaString* args, void* context) {
  update_cli_command(pipe, args, context);
  g_command_stack_left = kova_thread_get_stack_space(kova_thread_get_current_id());
}

// Each path runs a bundle through the whole signature check (refused only
// after it, for its target) in a thread of the stack it declares: the
// console command as the shell starts it (the check in the thread it runs
// it in), the web server's and the settings screen's install in threads of
// theirs. What each leaves is
// printed, and must leave room for the frames above it.
TEST_F(UpdaterCliTest, EveryVerifyPathStaysWithinItsDeclaredStack) {
  EXPECT_TRUE(update_bundle_folder(host("b"), key(), 4096, 53));
  ASSERT_EQ(update_pack("tar", host("b"), host("b.tar")), 0);
  with_storage([&](Storage* s) {
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/u"));
    ASSERT_TRUE(storage_test_put(s, "/ext/u/b.tar", update_host_get(host("b.tar"))));
    ASSERT_TRUE(storage_simply_mkdir(s, "/ext/m"));
    for (const char* name : {"update.json", "update.json.sig", "files.sha256", "stage.bin", "resources"}) {
      if (fs::is_directory(host("b") / name)) continue;
      ASSERT_TRUE(storage_test_put(s, std::string("/ext/m/") + name, update_host_get(host("b") / name)));
    }
  });
  const size_t command = update_command_stack();
  for (const char* line : {"update install_tar /ext/u/b.tar", "update install /ext/m/update.json"}) {
    g_command_stack_left = 0;
    run_thread(
        [&] {
          CliRegistry* registry = cli_registry_alloc();
          cli_registry_add_command_ex(registry, "update", CliCommandFlagDefault, measured_update, nullptr, command);
          {
            PipeTerminal terminal(registry);
            terminal.read_until(">: ");
            terminal.type(std::string(line) + "\r");
            const std::string seen = terminal.read_until("\r\n>: ", 60'000);
            EXPECT_NE(seen.find("Target mismatch"), std::string::npos) << PipeTerminal::escaped(seen);
          }
          cli_registry_free(registry);
        },
        600'000);
    std::printf("%s: %u of %zu bytes of stack left\n", line, g_command_stack_left, command);
    EXPECT_GE(g_command_stack_left, command / 8) << line;
    // The check itself, in the thread the command runs it in.
    const std::string said = "Update check left ";
    const size_t at = log().rfind(said);
    ASSERT_NE(at, std::string::npos) << log();
    unsigned long left = 0;
    unsigned long stack = 0;
    ASSERT_EQ(std::sscanf(log().c_str() + at + said.size(), "%lu of %lu", &left, &stack), 2) << log().substr(at);
    std::printf("%s, its check: %lu of %lu bytes of stack left\n", line, left, stack);
    EXPECT_GE(left, stack / 8) << line;
  }
  const struct {
    const char* name;
    size_t stack;
  } threads[] = {
      {"WebSrv", declared_stack(TESSAND_SERVICES, TESSAND_SERVICES_COUNT, "WebSrv")},
      {"Settings", declared_stack(TESSAND_SYSTEM_APPS, TESSAND_SYSTEM_APPS_COUNT, "Settings")},
  };
  for (const auto& t : threads) {
    static uint32_t left;
    static UpdateFwTarStatus status;
    left = 0;
    status = UpdateFwTarStatusSuccess;
    run_thread([&] {
      KovaThread* thread = kova_thread_alloc_ex(
          t.name, t.stack,
          [](void*) -> int32_t {
            status = update_fw_tar_stage("/ext/u/b.tar", "/ext/u/update", nullptr);
            left = kova_thread_get_stack_space(kova_thread_get_current_id());
            return 0;
          },
          nullptr);
      kova_thread_start(thread);
      kova_thread_join(thread);
      kova_thread_free(thread);
    });
    EXPECT_EQ(status, UpdateFwTarStatusErrorValidateManifest) << t.name;
    std::printf("%s: %u of %zu bytes of stack left\n", t.name, left, t.stack);
    // The library's and the screen's frames above the install take the rest.
    EXPECT_GE(left, t.stack / 4) << t.name;
  }
}

}  // namespace
