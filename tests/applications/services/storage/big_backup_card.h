// A card left by an old partition table: a 600 MiB FAT backup partition
// (more than the service accepts) and a blank second partition behind it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage_fixture.h"

namespace big_backup_card {

constexpr uint32_t kCardMib = 700;
constexpr uint32_t kFirstSector = 2048;
constexpr uint32_t kBackupSectors = 600u * 2048;

inline void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Writes the image at `path` (replacing what was there); true when
// mkfs.fat made the backup's file system.
inline bool make(const std::string& path) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, off_t{kCardMib} << 20) == 0;
  unsigned char mbr[512] = {};
  uint32_t second = kFirstSector + kBackupSectors;
  uint32_t sizes[2] = {kBackupSectors, kCardMib * 2048u - second};
  uint32_t starts[2] = {kFirstSector, second};
  for (int i = 0; i < 2; ++i) {
    unsigned char* e = mbr + 446 + 16 * i;
    e[4] = 0x0C;
    put32(e + 8, starts[i]);
    put32(e + 12, sizes[i]);
  }
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  ok = ok && ::pwrite(fd, mbr, sizeof mbr, 0) == static_cast<ssize_t>(sizeof mbr);
  ::close(fd);
  std::string mkfs = "mkfs.fat -F 32 --offset " + std::to_string(kFirstSector) + " '" + path + "' " +
                     std::to_string(kBackupSectors / 2) + " >/dev/null 2>&1";
  return ok && std::system(mkfs.c_str()) == 0;
}

}  // namespace big_backup_card

// The service started on that card: the backup fails its size check, so
// "/ext" is never mounted. `Base` is the storage fixture to build on.
template <class Base>
class BigBackup : public Base {
 protected:
  // As the storage fixture's set-up, with this card in the slot from the
  // first boot on.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process id keeps runs of other builds on this machine apart.
    this->dir_ = ::testing::TempDir() + "storage-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(this->dir_);
    std::filesystem::create_directories(this->dir_);
    ASSERT_TRUE(big_backup_card::make(this->card()));
    this->in_child([this] { this->boot_with_storage(); }, kHostExitResetBase + HostResetOptionLoad);
    this->boot_with_storage();
    ASSERT_NE(this->log().find("Backup partition is too big, probably old partition table"), std::string::npos)
        << this->log();
  }
  void TearDown() override {
    Base::TearDown();
    std::filesystem::remove_all(this->dir_);
  }
};
