// "crypto_backup" in the whole firmware, in virtual time: the console's
// lines in, the co-processor model's user data store at the far end of
// channel 6, and the backup file read back from the card.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "board/coprocessor/host_coprocessor.h"
#include "board/coprocessor/host_coprocessor_backup.h"
#include "console/host_console.h"
#include "exfat_peer.h"
#include "firmware_child.h"
#include "pipe_terminal.h"
#include "soc/host_chip.h"

namespace {

constexpr const char* kPrompt = "\r\n>: ";
constexpr uint8_t kChannel = 6;
constexpr uint64_t kFaultMs = 60'000;  // a short copy waits 15 s for the rest
const std::string kCreated = "\033[32mData successfully created to /bkp/crypto_backup.bin\r\n\033[0mRET: 0\r\n";
const std::string kNotCreated = "\033[31mError: Failed to create to /bkp/crypto_backup.bin\r\n\033[0mRET: 1\r\n";
const std::string kVerified = "\33[32mData verification successful to /bkp/crypto_backup.bin\r\n\33[0mRET: 0\r\n";
const std::string kUserDataUnread = "\033[31mError: Failed to read user data\r\n\033[0m";

std::string escaped(const std::string& text) { return PipeTerminal::escaped(text); }

std::string& console_output() {
  static std::string out;
  return out;
}

// A command line's output: what comes between its echo and the next prompt.
std::string run(const std::string& line, uint64_t max_ms = 20'000) {
  const std::string keys = line + "\r";
  host_console_feed(keys.data(), keys.size());
  EXPECT_TRUE(firmware_run_until(
      [] {
        console_output() += host_console_take_output();
        return console_output().find(kPrompt) != std::string::npos;
      },
      max_ms))
      << "no prompt after \"" << line << "\" in \"" << escaped(console_output()) << "\"";
  const size_t end = console_output().find(kPrompt);
  std::string out = console_output().substr(0, end);
  console_output().erase(0, end == std::string::npos ? std::string::npos : end + 5);
  const std::string echo = line + "\r\n";
  EXPECT_EQ(out.substr(0, echo.size()), echo) << escaped(out);
  return out.size() >= echo.size() ? out.substr(echo.size()) : out;
}

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

// The commands of the records the device sent on channel 6, oldest first.
std::vector<uint32_t> sent_commands() {
  std::vector<uint32_t> commands;
  for (const std::vector<uint8_t>& frame : host_coprocessor_last_frames(kChannel)) {
    commands.push_back(frame.size() >= 4 ? frame[0] | frame[1] << 8 | frame[2] << 16 | frame[3] << 24 : 0xFFFFFFFF);
  }
  return commands;
}
constexpr uint32_t kNwpInit = 2, kNwpDeinit = 3, kUserDataWipe = 4;

class CryptoBackupFirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "crypto-backup-firmware-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    make_firmware_folder(TAVOBAR_SIM, dir_);
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  void boot(const std::function<void()>& body) {
    run_firmware_child(
        dir_, nullptr,
        [&] {
          console_output().clear();
          ASSERT_TRUE(firmware_run_until(
              [] {
                console_output() += host_console_take_output();
                return console_output().find(kPrompt) != std::string::npos;
              },
              30'000));
          console_output().clear();
          body();
        },
        [] { host_console_open(-1, -1, nullptr); });
  }
  // The backup file as the tests' own exFAT reader finds it on the card's
  // backup partition.
  std::string card_file() {
    const std::string card = dir_ + "/card.img";
    ExfatPeer bkp(card, mbr_partition(card, 0).first);
    std::string got;
    EXPECT_TRUE(bkp.valid() && bkp.read("/crypto_backup.bin", &got));
    return got;
  }
  std::string dir_;
};

TEST_F(CryptoBackupFirmwareTest, CreateVerifyRestoreAndASecondCreateRefused) {
  if (HasFatalFailure()) return;
  boot([] {
    const std::string usage =
        "Usage:\r\ncrypto_backup <cmd> <args>\r\nCmd list:\r\n\tcreate\t\t - create user_data NWP\r\n"
        "\tremove\t\t - remove user_data NWP\r\n\trestore\t\t - restore user_data NWP\r\n"
        "\tverify\t\t - verify user_data NWP\r\n";
    EXPECT_EQ(run("crypto_backup"), usage);
    EXPECT_EQ(run("crypto_backup list"), usage);

    // The backup partition is read-only until the debug console unlocks it.
    std::string out = run("crypto_backup create");
    EXPECT_TRUE(has(out, "\rProgress: 100% \r\n" + kNotCreated)) << escaped(out);
    EXPECT_EQ(run("sysctl debug 1"), "Debug enabled.");
    EXPECT_EQ(run("sysctl storage_bkp_unlock 1"), "Backup storage unlocked.");

    out = run("crypto_backup create");
    EXPECT_TRUE(has(out, "\rProgress: 100% \r\n" + kCreated)) << escaped(out);
    EXPECT_FALSE(host_coprocessor_backup_in_session());
    EXPECT_TRUE(has(run("crypto_backup verify"), kVerified));

    // Never overwritten: a second create reads, then is refused.
    const size_t log_from = firmware_log().size();
    out = run("crypto_backup create");
    EXPECT_TRUE(has(out, "\rProgress: 100% \r\n" + kNotCreated)) << escaped(out);
    EXPECT_TRUE(firmware_logged("File already exists", log_from)) << firmware_log().substr(log_from);
    EXPECT_EQ(run("crypto_backup remove"),
              "\033[31mDeleting this file in the future may result in the device not functioning properly.\r\n"
              "\033[0mRET: 1\r\n");
    EXPECT_TRUE(has(run("crypto_backup verify"), kVerified));

    // Written back whole, in order, and the same again afterwards.
    out = run("crypto_backup restore");
    EXPECT_TRUE(has(out,
                    "\rProgress: 100%, write: 20480 bytes\r\n"
                    "\33[32mData successfully restored to /bkp/crypto_backup.bin\r\n\33[0mRET: 0\r\n"))
        << escaped(out);
    EXPECT_EQ(sent_commands().back(), kNwpDeinit);
    EXPECT_TRUE(has(run("crypto_backup verify"), kVerified));
  });
  if (HasFatalFailure()) return;
  // The card's file is the co-processor's store, which outlives the run.
  const std::string store = firmware_read_file(dir_ + "/coprocessor_user_data.bin");
  ASSERT_EQ(store.size(), kHostCoprocessorUserDataSize);
  EXPECT_TRUE(card_file() == store);
  EXPECT_EQ(partition_fsck(dir_ + "/card.img", 0), "");
  boot([] { EXPECT_TRUE(has(run("crypto_backup verify"), kVerified)); });
}

struct PieceFault {
  const char* name;
  HostCoprocessorBackupFault fault;
  int received;  // what the copy holds; 20480: it came out whole
};

// Pieces out of place are never taken: the copy comes out short, and no
// file is made of it. A repeated piece is dropped and the copy is whole.
TEST_F(CryptoBackupFirmwareTest, ShortOrReorderedPiecesMakeNoFile) {
  if (HasFatalFailure()) return;
  boot([] {
    EXPECT_EQ(run("sysctl debug 1"), "Debug enabled.");
    EXPECT_EQ(run("sysctl storage_bkp_unlock 1"), "Backup storage unlocked.");
    const PieceFault faults[] = {
        {"short", HostCoprocessorBackupFaultShort, 10240},
        {"reorder", HostCoprocessorBackupFaultReorder, 1536},
        {"repeat", HostCoprocessorBackupFaultRepeat, 20480},
    };
    for (const PieceFault& f : faults) {
      SCOPED_TRACE(f.name);
      host_coprocessor_backup_set_fault(f.fault);
      const std::string out = run("crypto_backup create", kFaultMs);
      host_coprocessor_backup_set_fault(HostCoprocessorBackupFaultNone);
      EXPECT_EQ(sent_commands().back(), kNwpDeinit);
      EXPECT_FALSE(host_coprocessor_backup_in_session());
      if (f.received == 20480) {
        EXPECT_TRUE(has(out, kCreated)) << escaped(out);
        EXPECT_TRUE(has(run("crypto_backup verify"), kVerified));
        EXPECT_EQ(run("crypto_backup remove Yes"),
                  "\33[32mFile /bkp/crypto_backup.bin removed successfully\r\n\33[0mRET: 0\r\n");
        continue;
      }
      const std::string error = "\033[31mError: Failed to receive all data, received only " +
                                std::to_string(f.received) + " bytes\r\n\033[0m";
      EXPECT_TRUE(out.ends_with(error)) << escaped(out);
      EXPECT_FALSE(has(out, "Progress: 100%")) << escaped(out);
      // No file was made.
      EXPECT_TRUE(run("crypto_backup verify").ends_with("\33[31mError: Failed to read data from file\r\n\33[0m"));
    }
  });
}

// A refused step ends the operation, and the co-processor still gets its
// deinit: it is never left in a session.
TEST_F(CryptoBackupFirmwareTest, ARefusedReadOrWipeStillEndsTheSession) {
  if (HasFatalFailure()) return;
  boot([] {
    host_coprocessor_backup_set_fault(HostCoprocessorBackupFaultRefuseRead);
    EXPECT_EQ(run("crypto_backup create"), "\033[31mError: User data read failed\r\n\033[0m");
    EXPECT_EQ(sent_commands().back(), kNwpDeinit);
    EXPECT_FALSE(host_coprocessor_backup_in_session());
    EXPECT_EQ(run("crypto_backup verify"), "\033[31mError: User data read failed\r\n\033[0m" + kUserDataUnread);
    EXPECT_FALSE(host_coprocessor_backup_in_session());

    host_coprocessor_backup_set_fault(HostCoprocessorBackupFaultNone);
    EXPECT_EQ(run("sysctl debug 1"), "Debug enabled.");
    EXPECT_EQ(run("sysctl storage_bkp_unlock 1"), "Backup storage unlocked.");
    EXPECT_TRUE(has(run("crypto_backup create"), kCreated));
    const std::vector<uint8_t> before = host_coprocessor_backup_data();
    host_coprocessor_backup_set_fault(HostCoprocessorBackupFaultRefuseWipe);
    const uint32_t frames = host_coprocessor_frames_received(kChannel);
    EXPECT_EQ(run("crypto_backup restore"),
              "\033[31mError: User data wipe failed\r\n\033[0m"
              "\033[31mError: Failed to restore data to /bkp/crypto_backup.bin\r\n\033[0mRET: 1\r\n");
    // Init, wipe, deinit: no Write.
    EXPECT_EQ(host_coprocessor_frames_received(kChannel) - frames, 3u);
    const std::vector<uint32_t> sent = sent_commands();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[sent.size() - 3], kNwpInit);
    EXPECT_EQ(sent[sent.size() - 2], kUserDataWipe);
    EXPECT_EQ(sent.back(), kNwpDeinit);
    EXPECT_FALSE(host_coprocessor_backup_in_session());
    EXPECT_TRUE(host_coprocessor_backup_data() == before);
  });
}

}  // namespace
