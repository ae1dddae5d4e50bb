// "crypto_backup" on the simulator's console, with its data folder kept
// across runs and the co-processor's faults from its --backup-fault option.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "run_command.h"
#include "text_count.h"

namespace {

// Every run of the simulator is a shell command on one shared data folder, so the backup made by
// the second run is still there when the third begins. Scripts arrive on standard input, and the
// test judges the console's text by count and order. These strings include the colour codes and
// the RET line, so one match covers both the message and the command's result.
constexpr const char* kCreated = "\033[32mData successfully created to /bkp/crypto_backup.bin\r\n\033[0mRET: 0\r\n";
constexpr const char* kNotCreated = "\033[31mError: Failed to create to /bkp/crypto_backup.bin\r\n\033[0mRET: 1\r\n";
// "\33" and "\033" are the same escape byte, since "[" ends the octal number.
constexpr const char* kVerified = "\33[32mData verification successful to /bkp/crypto_backup.bin\r\n\33[0mRET: 0\r\n";

TEST(CryptoBackupSim, CreateVerifyThenASecondCreateRefusedAndReorderedPiecesMakeNoFile) {
  const std::string dir = ::testing::TempDir() + "tavobar-crypto-backup-sim-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  const std::string sim = std::string(TAVOBAR_SIM) + " --data " + dir +
                          " --no-view --virtual-time --http-port 0 --console-port 0 --iperf-port 0";
  ASSERT_EQ(run_command(sim + " --run-for 10 </dev/null >/dev/null").status, 0);

  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before the simulator reads it.
  std::ofstream(dir + ".create") << "@2000 sysctl debug 1\nsysctl storage_bkp_unlock 1\n"
                                 << "crypto_backup create\ncrypto_backup verify\ncrypto_backup create\n";
  CommandResult created = run_command(sim + " --console stdio <" + dir + ".create 2>/dev/null", false);
  EXPECT_EQ(created.status, 0) << created.output;
  EXPECT_EQ(count(created.output, kCreated), 1u) << created.output;
  EXPECT_EQ(count(created.output, kVerified), 1u) << created.output;
  EXPECT_EQ(count(created.output, kNotCreated), 1u) << created.output;
  // find gives npos for missing text, which would pass here if only the refusal were absent; the
  // counts above rule that out.
  EXPECT_LT(created.output.find(kCreated), created.output.find(kNotCreated));

  // Swapped pieces give the short copy's error and leave the card without
  // the file.
  std::ofstream(dir + ".reorder") << "@2000 sysctl debug 1\nsysctl storage_bkp_unlock 1\n"
                                  << "crypto_backup remove Yes\ncrypto_backup create\n"
                                  << "storage stat /bkp/crypto_backup.bin\n";
  // The script removes the backup first: the earlier file would make create fail for being there
  // already, and the stat would find it.
  CommandResult reordered =
      run_command(sim + " --backup-fault reorder --console stdio <" + dir + ".reorder 2>/dev/null", false);
  EXPECT_EQ(reordered.status, 0) << reordered.output;
  EXPECT_NE(reordered.output.find("Error: Failed to receive all data, received only 1536 bytes"), std::string::npos)
      << reordered.output;
  EXPECT_EQ(count(reordered.output, kCreated), 0u) << reordered.output;
  EXPECT_NE(reordered.output.find("Storage error: file/dir not exist"), std::string::npos) << reordered.output;

  // An unknown fault name must end the program with status 2 instead of being ignored.
  EXPECT_EQ(run_command(sim + " --backup-fault sideways --run-for 10 </dev/null").status, 2);
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
