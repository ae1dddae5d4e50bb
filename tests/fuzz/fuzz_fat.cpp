// The FAT library on a mutated image: mount, walk every folder, read every
// file, create, write, truncate and unlink, remount, and walk again. Every
// listed name must open the entry it names (same kind, size and
// attributes), reads must stay within what was asked, and what was written
// must read back.
//
// Input, a sparse image: the drive's sector count (32-bit little-endian),
// then records of a sector number (32-bit), a length (16-bit) and that many
// bytes, laid on the drive from the start of that sector. Sectors no record
// covers read as zeros. tests/fuzz/make_seeds.sh turns mkfs.fat images into
// this form.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fatfs.h"
#include "support/fuzz_fail_plain.h"

namespace {

constexpr LBA_t kMaxSectors = LBA_t{1} << 21;  // 1 GiB
constexpr size_t kMaxEntries = 512;
constexpr int kMaxDepth = 6;
constexpr size_t kMaxRead = 4 << 20;

struct Disk {
  LBA_t sectors = 0;
  std::map<LBA_t, std::array<BYTE, 512>> data;
} g_disk;

void disk_put(LBA_t sector, const uint8_t* bytes, size_t size) {
  for (size_t done = 0; done < size && sector < g_disk.sectors; ++sector) {
    auto& s = g_disk.data[sector];
    size_t n = std::min<size_t>(512, size - done);
    std::memcpy(s.data(), bytes + done, n);
    done += n;
  }
}

uint32_t le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

[[noreturn]] void fail(const std::string& path, const char* what) {
  std::fprintf(stderr, "at \"%s\"\n", path.c_str());
  fuzz_fail_plain(what);
}

bool damage(FRESULT r) { return r == FR_INT_ERR || r == FR_DISK_ERR; }

std::string lower(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

// A name a path can hold: none of the characters FAT names may not have,
// and no trailing dot or space (a path loses them).
bool sayable(const std::string& name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || std::strchr("\"*/:<>?\\|", c) != nullptr) return false;
  }
  return !name.empty() && name.back() != '.' && name.back() != ' ';
}

struct Walk {
  size_t entries = 0;
  size_t read = 0;
};

void read_file(const std::string& path, const FILINFO& info, Walk* walk) {
  FIL f;
  FRESULT r = f_open(&f, path.c_str(), FA_READ);
  if (damage(r) || r == FR_LOCKED || r == FR_TOO_MANY_OPEN_FILES) return;
  if (r != FR_OK) fail(path, "a listed file does not open");
  if (f_size(&f) != info.fsize) fail(path, "the opened file's size differs from its listing");
  std::vector<BYTE> buffer(4096);
  FSIZE_t total = 0;
  while (walk->read < kMaxRead) {
    UINT want = static_cast<UINT>(buffer.size()), got = 0;
    r = f_read(&f, buffer.data(), want, &got);
    if (got > want) fail(path, "f_read reported more than asked");
    total += got;
    walk->read += got;
    if (r != FR_OK || got == 0) break;
  }
  if (r == FR_OK && walk->read < kMaxRead && total != info.fsize) fail(path, "a whole read differs from the size");
  f_close(&f);
}

void walk_dir(const std::string& path, int depth, Walk* walk) {
  DIR dir;
  FRESULT r = f_opendir(&dir, path.c_str());
  if (damage(r) || r == FR_TOO_MANY_OPEN_FILES || r == FR_LOCKED) return;
  if (r != FR_OK) fail(path, "a listed folder does not open");
  std::vector<FILINFO> listed;
  FILINFO info;
  while (walk->entries < kMaxEntries && (r = f_readdir(&dir, &info)) == FR_OK && info.fname[0] != '\0') {
    listed.push_back(info);
    ++walk->entries;
  }
  f_closedir(&dir);
  std::map<std::string, int> names;
  for (const FILINFO& e : listed) {
    names[lower(e.fname)]++;
    if (e.altname[0] != '\0') names[lower(e.altname)]++;
  }
  for (const FILINFO& e : listed) {
    std::string name = e.fname;
    // A damaged folder may list one name twice, or a name that the path
    // syntax cannot say; only the others must open what they name.
    if (names[lower(name)] != 1 || !sayable(name)) continue;
    std::string full = path + "/" + name;
    FILINFO st;
    r = f_stat(full.c_str(), &st);
    if (damage(r)) continue;
    if (r != FR_OK) fail(full, "a listed name does not open");
    if ((st.fattrib & AM_DIR) != (e.fattrib & AM_DIR)) fail(full, "the name opens an entry of another kind");
    if (st.fsize != e.fsize || st.fattrib != e.fattrib) fail(full, "the name opens another entry");
    if (e.fattrib & AM_DIR) {
      if (depth < kMaxDepth) walk_dir(full, depth + 1, walk);
    } else {
      read_file(full, e, walk);
    }
  }
}

// Write, truncate, read back, remove. A damaged volume may refuse any step;
// a step it accepts must have done what it said.
void change(Walk*) {
  std::vector<BYTE> text(3000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<BYTE>(i * 7 + 3);
  FIL f;
  if (f_open(&f, "0:/FUZZNEW.TXT", FA_WRITE | FA_CREATE_ALWAYS) == FR_OK) {
    UINT wrote = 0;
    bool whole = f_write(&f, text.data(), static_cast<UINT>(text.size()), &wrote) == FR_OK && wrote == text.size();
    if (wrote > text.size()) fail("0:/FUZZNEW.TXT", "f_write reported more than given");
    whole = whole && f_lseek(&f, 1000) == FR_OK && f_truncate(&f) == FR_OK;
    whole = f_close(&f) == FR_OK && whole;
    if (whole && f_open(&f, "0:/FUZZNEW.TXT", FA_READ) == FR_OK) {
      std::vector<BYTE> back(2000);
      UINT got = 0;
      FRESULT r = f_read(&f, back.data(), static_cast<UINT>(back.size()), &got);
      if (r == FR_OK && (got != 1000 || std::memcmp(back.data(), text.data(), 1000) != 0)) {
        fail("0:/FUZZNEW.TXT", "a written and truncated file reads back wrong");
      }
      f_close(&f);
    }
  }
  if (f_mkdir("0:/FZDIR") == FR_OK) {
    if (f_open(&f, "0:/FZDIR/inner file.bin", FA_WRITE | FA_CREATE_NEW) == FR_OK) {
      UINT wrote = 0;
      f_write(&f, text.data(), 700, &wrote);
      f_close(&f);
    }
    FILINFO st;
    if (f_unlink("0:/FZDIR/inner file.bin") == FR_OK && f_stat("0:/FZDIR/inner file.bin", &st) == FR_OK) {
      fail("0:/FZDIR/inner file.bin", "an unlinked file is still there");
    }
    f_unlink("0:/FZDIR");
  }
  FILINFO st;
  if (f_unlink("0:/FUZZNEW.TXT") == FR_OK && f_stat("0:/FUZZNEW.TXT", &st) == FR_OK) {
    fail("0:/FUZZNEW.TXT", "an unlinked file is still there");
  }
  // One file of the image's own.
  DIR dir;
  FILINFO info;
  if (f_opendir(&dir, "0:/") == FR_OK) {
    std::string victim;
    while (f_readdir(&dir, &info) == FR_OK && info.fname[0] != '\0') {
      if (!(info.fattrib & AM_DIR)) {
        victim = std::string("0:/") + info.fname;
        break;
      }
    }
    f_closedir(&dir);
    if (!victim.empty()) f_unlink(victim.c_str());
  }
}

}  // namespace

PARTITION VolToPart[FF_VOLUMES] = {{0, 0}, {1, 0}};

DSTATUS disk_status(BYTE pdrv) { return pdrv == 0 ? 0 : STA_NOINIT | STA_NODISK; }
DSTATUS disk_initialize(BYTE pdrv) { return disk_status(pdrv); }
DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
  if (pdrv != 0) return RES_NOTRDY;
  if (sector >= g_disk.sectors || count > g_disk.sectors - sector) fuzz_fail_plain("a read past the drive's end");
  for (UINT i = 0; i < count; ++i) {
    auto it = g_disk.data.find(sector + i);
    if (it == g_disk.data.end()) {
      std::memset(buff + 512 * i, 0, 512);
    } else {
      std::memcpy(buff + 512 * i, it->second.data(), 512);
    }
  }
  return RES_OK;
}
DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
  if (pdrv != 0) return RES_NOTRDY;
  if (sector >= g_disk.sectors || count > g_disk.sectors - sector) fuzz_fail_plain("a write past the drive's end");
  disk_put(sector, buff, size_t{count} * 512);
  return RES_OK;
}
DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
  if (pdrv != 0) return RES_NOTRDY;
  if (cmd == GET_SECTOR_COUNT) *static_cast<LBA_t*>(buff) = g_disk.sectors;
  if (cmd == GET_SECTOR_SIZE) *static_cast<WORD*>(buff) = 512;
  if (cmd == GET_BLOCK_SIZE) *static_cast<DWORD*>(buff) = 1;
  return cmd <= GET_BLOCK_SIZE ? RES_OK : RES_PARERR;
}
DWORD get_fattime(void) { return 0x58B16E0F; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  g_disk = Disk{};
  g_disk.sectors = std::clamp<LBA_t>(le(data, 4), 16, kMaxSectors);
  for (size_t at = 4; at + 6 <= size;) {
    uint32_t sector = le(data + at, 4);
    size_t length = std::min<size_t>(le(data + at + 4, 2), size - at - 6);
    disk_put(sector, data + at + 6, length);
    at += 6 + length;
  }
  static FATFS fs;
  if (f_mount(&fs, "0:", 1) != FR_OK) {
    f_mount(nullptr, "0:", 0);
    return 0;
  }
  Walk first;
  walk_dir("0:", 0, &first);
  change(&first);
  f_mount(nullptr, "0:", 0);
  if (f_mount(&fs, "0:", 1) == FR_OK) {
    Walk second;
    walk_dir("0:", 0, &second);
  }
  f_mount(nullptr, "0:", 0);
  return 0;
}
