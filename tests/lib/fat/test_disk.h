// Test-only drives below the FAT library: each physical drive is a disk
// image file (sparse where large), so the same image can be checked with
// fsck.fat and mtools. Also provides the volume table and a fixed clock.
#pragma once

#include <string>

#include "fatfs.h"

// Attaches image file path as drive pdrv; its size gives the sector count.
bool test_disk_open(BYTE pdrv, const std::string& path);
void test_disk_close(BYTE pdrv);
// Status bits forced on top of the drive's own (STA_NOINIT, STA_PROTECT...).
void test_disk_force_status(BYTE pdrv, DSTATUS st);
// After n more successful writes every write fails; -1 never.
void test_disk_fail_writes_after(BYTE pdrv, long n);
long test_disk_write_count(BYTE pdrv);
// Reads the drive has served (calls, not sectors).
long test_disk_read_count(BYTE pdrv);
// What get_fattime answers.
void test_disk_set_time(DWORD fattime);
// FAT stamp of a calendar time.
constexpr DWORD fat_time(int year, int month, int day, int hour, int min, int sec) {
  return static_cast<DWORD>(year - 1980) << 25 | static_cast<DWORD>(month) << 21 | static_cast<DWORD>(day) << 16 |
         static_cast<DWORD>(hour) << 11 | static_cast<DWORD>(min) << 5 | static_cast<DWORD>(sec / 2);
}
