// The co-processor upload in the whole firmware, in virtual time: the
// console's "update 917" drives the simulated co-processor's boot loader
// over USART2, and the co-processor's own console shows the image it runs
// afterwards. Faults of the loader come from its model.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "board/coprocessor/host_coprocessor_bootloader.h"
#include "board/host_board.h"
#include "console/host_console.h"
#include "firmware_child.h"
#include "firmware_console.h"
#include "text_count.h"

namespace {

constexpr const char* kPrompt = "\r\n>: ";

std::string escaped(const std::string& text) { return firmware_console_escaped(text); }
std::string& console_output() { return firmware_console_output(); }
std::string type_until(const std::string& keys, const std::string& until, uint64_t max_ms) {
  return firmware_console_type_until(keys, until, max_ms);
}

// A command line's output up to the next prompt.
std::string run(const std::string& line, uint64_t max_ms = 20'000) { return type_until(line + "\r", kPrompt, max_ms); }

// What the co-processor's console says to `version`, asked at a user's
// pace: the link needs its moment after the co-processor restarted.
std::string coprocessor_version() {
  firmware_run_until([] { return false; }, 1000);
  type_until("sl_cli\r", "917>: ", 10'000);
  const std::string out = type_until("version\r", "917>: ", 10'000);
  type_until("exit\r", kPrompt, 10'000);
  return out;
}

// An application image of `size` payload bytes: printable, '#' among them
// (the sender's quote), so that the console can carry it to the card.
std::string image(const std::string& version, size_t size) {
  std::string bytes = host_coprocessor_bootloader_image_header(false, version);
  for (size_t i = 0; i < size; ++i) bytes += static_cast<char>(i % 7 == 0 ? '#' : ' ' + i % 95);
  return bytes;
}

// A payload of zero bytes, each of which Kermit sends quoted: the fullest
// packets the sender builds.
std::string zero_image(const std::string& version, size_t size) {
  return host_coprocessor_bootloader_image_header(false, version) + std::string(size, '\0');
}

void put_image(const std::string& path, const std::string& bytes) {
  run("storage remove " + path);
  type_until("storage write_chunk " + path + " " + std::to_string(bytes.size()) + "\r", "Ready\r\n", 10'000);
  type_until(bytes, kPrompt, 60'000);
}

class SlUpdaterFirmwareTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = ::testing::TempDir() + "sl_updater_firmware_" + std::to_string(getpid());
    make_firmware_folder(TAVOBAR_SIM, folder_);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

  void boot(const std::function<void()>& body) {
    run_firmware_child(
        folder_, nullptr,
        [&] {
          console_output().clear();
          type_until("", kPrompt, 30'000);
          // Services read their settings at boot; the console writes after it.
          firmware_run_until([] { return false; }, 2000);
          body();
        },
        [] { host_console_open(-1, -1, nullptr); });
  }

  static std::string folder_;
};
std::string SlUpdaterFirmwareTest::folder_;

// The user's way: the image on the card, "update 917" with its progress,
// and the co-processor runs the new image afterwards; the link is back.
TEST_F(SlUpdaterFirmwareTest, AnUploadInstallsTheImageAndTheCoprocessorReportsIt) {
  boot([] {
    const std::string fw = zero_image("3.1.0-test", 20'000);
    put_image("/ext/fw.rps", fw);
    EXPECT_NE(coprocessor_version().find("version\r\n2.10.0-sim\r\n"), std::string::npos);
    const size_t log_from = firmware_log().size();
    const uint32_t syncs = host_coprocessor_sync_count();
    const std::string out = run("update 917 /ext/fw.rps", 60'000);
    EXPECT_EQ(out.find("update 917 /ext/fw.rps\r\nUpdate in progress\r\nUploading: "), 0u) << escaped(out);
    const size_t upload = out.find("Uploading: 99%\r\nUpload complete. Awaiting installation...\r\n");
    EXPECT_NE(upload, std::string::npos) << escaped(out);
    EXPECT_NE(out.find("Update succeeded\r\n", upload), std::string::npos) << escaped(out);
    EXPECT_EQ(out.find("retrying"), std::string::npos) << escaped(out);
    const std::string log = firmware_log().substr(log_from);
    for (const char* line : {"Baud rate auto set ", "BL baud rate set to 921600", "Image type set to: 4",
                             "Image slot set to: 1", "Kermit init", "Install success"}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
    }
    // The menu keys: leader, baud menu, 921600, application image, slot 1.
    EXPECT_EQ(host_coprocessor_bootloader_keys(), "Ub441");
    const auto images = host_coprocessor_bootloader_images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].version, "3.1.0-test");
    EXPECT_EQ(images[0].size, fw.size());
    EXPECT_FALSE(images[0].stack);
    EXPECT_EQ(images[0].slot, 1);
    EXPECT_TRUE(host_board_coprocessor_boots().ends_with("bootloader app")) << host_board_coprocessor_boots();
    EXPECT_FALSE(host_coprocessor_bootloader_running());
    // The application asked for a new sync once it ran: the link is back.
    EXPECT_TRUE(firmware_run_until([&] { return host_coprocessor_sync_count() > syncs; }, 2000));
    EXPECT_NE(coprocessor_version().find("version\r\n3.1.0-test\r\n"), std::string::npos);
  });
}

// An install slower than the menu's 3 s watchdog is still waited for, up
// to the install time-out; a network-processor image uses its own slot
// and keys; the probe only reads the version line.
TEST_F(SlUpdaterFirmwareTest, ASlowInstallAStackImageAndAProbe) {
  boot([] {
    host_coprocessor_bootloader_set_faults(HostBootloaderFaults{.install_ms = 8000});
    std::string fw = host_coprocessor_bootloader_image_header(true, "ta-2.0") + std::string(3000, 'x');
    put_image("/ext/ta.rps", fw);
    const std::string out = run("update 917_ta /ext/ta.rps", 120'000);
    EXPECT_NE(out.find("Update succeeded\r\n"), std::string::npos) << escaped(out);
    EXPECT_EQ(out.find("retrying"), std::string::npos) << escaped(out);
    EXPECT_NE(firmware_log().find("Setting install timeout to 30 seconds"), std::string::npos);
    EXPECT_EQ(host_coprocessor_bootloader_keys(), "Ub4B0");
    const auto images = host_coprocessor_bootloader_images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_TRUE(images[0].stack);
    EXPECT_EQ(images[0].slot, 0);

    EXPECT_EQ(run("sysctl debug 1"), "sysctl debug 1\r\nDebug enabled.\r\n>: ");
    const std::string probe = run("update 917_probe", 30'000);
    EXPECT_EQ(probe, "update 917_probe\r\nProbing...\r\nSuccess\r\nBootLoader Version 1.4.2-sim\r\n\r\n>: ")
        << escaped(probe);

    // Without a version line the probe fails three times, and never asks
    // for the baud change that would lead on to an upload.
    host_coprocessor_bootloader_set_faults(HostBootloaderFaults{.no_version = true});
    const std::string keys_before = host_coprocessor_bootloader_keys();
    const std::string failed = run("update 917_probe", 60'000);
    EXPECT_EQ(failed,
              "update 917_probe\r\nProbing...\r\nProbing failed, retrying (1/3)\r\nProbing...\r\nProbing failed, "
              "retrying (2/3)\r\nProbing...\r\nProbe failed\r\n\r\n>: ")
        << escaped(failed);
    EXPECT_EQ(host_coprocessor_bootloader_keys(), keys_before + "UUU");
    run("sysctl debug 0");
  });
}

// Each fault of the loader fails all three attempts, each attempt one baud
// throttle lower, and the co-processor is back on the link afterwards.
TEST_F(SlUpdaterFirmwareTest, ALoaderThatFailsGetsThreeAttemptsAndUpdateFailed) {
  boot([] {
    put_image("/ext/fw.rps", image("9.9.9", 6000));
    struct Case {
      const char* name;
      HostBootloaderFaults faults;
      const char* log_line;  // once in each attempt
      uint64_t max_attempt_ms;
    };
    const Case cases[] = {
        {"silent", {.silent = true}, "Watchdog expired", 3500},
        {"nak", {.nak = true}, "Kermit error", 3500},
        // The auto-baud wait ends with the watchdog's 3 s, not 13 s later.
        {"wrong speed", {.wrong_speed = true}, "Baud rate auto set failed", 3600},
        {"slow install", {.install_ms = 20'000}, "Setting install timeout to 15 seconds", 19'000},
    };
    for (const Case& c : cases) {
      host_coprocessor_bootloader_set_faults(c.faults);
      const size_t log_from = firmware_log().size();
      const uint64_t start = firmware_now_ms();
      const std::string out = run("update 917 /ext/fw.rps", 120'000);
      const uint64_t took = firmware_now_ms() - start;
      EXPECT_NE(out.find("Update in progress\r\n"), std::string::npos) << c.name;
      EXPECT_NE(out.find("Update failed, retrying (1/3)\r\n"), std::string::npos) << c.name << escaped(out);
      EXPECT_NE(out.find("Update failed, retrying (2/3)\r\n"), std::string::npos) << c.name << escaped(out);
      EXPECT_NE(out.find("Update failed\r\n\r\n>: "), std::string::npos) << c.name << escaped(out);
      EXPECT_EQ(out.find("Update succeeded"), std::string::npos) << c.name;
      EXPECT_EQ(count(out, "Update in progress\r\n"), 3u) << c.name;
      const std::string log = firmware_log().substr(log_from);
      EXPECT_EQ(count(log, c.log_line), 3u) << c.name << "\n" << log;
      EXPECT_LE(took, 3 * c.max_attempt_ms) << c.name;
      if (std::string(c.name) == "silent") {
        EXPECT_EQ(count(log, "Stopping event loop, state: 0"), 3u) << log;
      }
      if (std::string(c.name) == "wrong speed") {
        // One attempt per baud throttle: 921600, 460800, 230400 baud.
        for (const char* key : {"speed request sent: 4", "speed request sent: 3", "speed request sent: 2"}) {
          EXPECT_NE(log.find(key), std::string::npos) << key;
        }
      }
    }
    host_coprocessor_bootloader_set_faults(HostBootloaderFaults{});
    EXPECT_TRUE(host_coprocessor_bootloader_images().empty());
    EXPECT_NE(coprocessor_version().find("version\r\n2.10.0-sim\r\n"), std::string::npos);
  });
}

}  // namespace
