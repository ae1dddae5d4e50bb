#include "test_disk.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

// The image is mapped and sectors are copied in and out of the mapping: a
// system call a sector would cost the host more than the library's own work
// (the mapping shares the file's pages, so other readers of the image, such
// as fsck.fat and mtools, see every write at once).
struct Drive {
  int fd = -1;
  BYTE* image = nullptr;
  LBA_t sectors = 0;
  DSTATUS forced = 0;
  long writes_left = -1;
  long writes = 0;
  long reads = 0;
};

constexpr int kDrives = 2;
Drive g_drives[kDrives];
DWORD g_time = fat_time(2024, 5, 17, 13, 45, 30);

Drive* drive(BYTE pdrv) { return pdrv < kDrives && g_drives[pdrv].fd >= 0 ? &g_drives[pdrv] : nullptr; }

}  // namespace

// The firmware's own table: volume 0 on partition 1, volume 1 on partition 2.
PARTITION VolToPart[FF_VOLUMES] = {{0, 1}, {0, 2}};

bool test_disk_open(BYTE pdrv, const std::string& path) {
  if (pdrv >= kDrives) return false;
  test_disk_close(pdrv);
  int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  struct stat st {};
  ::fstat(fd, &st);
  const LBA_t sectors = static_cast<LBA_t>(st.st_size) / 512;
  BYTE* image = nullptr;
  if (sectors > 0) {
    void* map = ::mmap(nullptr, sectors * 512ULL, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      ::close(fd);
      return false;
    }
    image = static_cast<BYTE*>(map);
  }
  g_drives[pdrv] = Drive{fd, image, sectors, 0, -1, 0, 0};
  return true;
}

void test_disk_close(BYTE pdrv) {
  if (pdrv < kDrives && g_drives[pdrv].fd >= 0) {
    Drive& d = g_drives[pdrv];
    if (d.image != nullptr) ::munmap(d.image, d.sectors * 512ULL);
    ::close(d.fd);
    d = Drive{};
  }
}

void test_disk_force_status(BYTE pdrv, DSTATUS st) {
  if (pdrv < kDrives) g_drives[pdrv].forced = st;
}

void test_disk_fail_writes_after(BYTE pdrv, long n) {
  if (pdrv < kDrives) g_drives[pdrv].writes_left = n;
}

long test_disk_write_count(BYTE pdrv) { return pdrv < kDrives ? g_drives[pdrv].writes : 0; }

long test_disk_read_count(BYTE pdrv) { return pdrv < kDrives ? g_drives[pdrv].reads : 0; }

void test_disk_set_time(DWORD fattime) { g_time = fattime; }

DSTATUS disk_status(BYTE pdrv) {
  Drive* d = drive(pdrv);
  return d ? d->forced : STA_NOINIT | STA_NODISK;
}

DSTATUS disk_initialize(BYTE pdrv) { return disk_status(pdrv); }

DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
  Drive* d = drive(pdrv);
  if (!d || (d->forced & STA_NOINIT)) return RES_NOTRDY;
  if (sector >= d->sectors || count > d->sectors - sector) return RES_PARERR;
  d->reads++;
  std::memcpy(buff, d->image + sector * 512ULL, count * 512ULL);
  return RES_OK;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
  Drive* d = drive(pdrv);
  if (!d || (d->forced & STA_NOINIT)) return RES_NOTRDY;
  if (d->forced & STA_PROTECT) return RES_WRPRT;
  if (sector >= d->sectors || count > d->sectors - sector) return RES_PARERR;
  if (d->writes_left == 0) return RES_ERROR;
  if (d->writes_left > 0) d->writes_left--;
  d->writes++;
  std::memcpy(d->image + sector * 512ULL, buff, count * 512ULL);
  return RES_OK;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
  Drive* d = drive(pdrv);
  if (!d || (d->forced & STA_NOINIT)) return RES_NOTRDY;
  switch (cmd) {
    case CTRL_SYNC: return RES_OK;
    case GET_SECTOR_COUNT:
      // Stores 32 bits, as the card driver does.
      *static_cast<DWORD*>(buff) = static_cast<DWORD>(d->sectors);
      return RES_OK;
    case GET_SECTOR_SIZE: *static_cast<WORD*>(buff) = 512; return RES_OK;
    case GET_BLOCK_SIZE: *static_cast<DWORD*>(buff) = 1; return RES_OK;
    default: return RES_PARERR;
  }
}

DWORD get_fattime(void) { return g_time; }
