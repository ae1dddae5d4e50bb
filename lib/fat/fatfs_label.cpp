// Volume labels: the root directory's label entry, mirrored in the boot
// sector so other systems and checkers see the same label.
#include "fatfs_internal.h"

namespace fatfs {
namespace {

// Finds the label entry of the root directory; *found tells whether d is at one.
FRESULT label_find(FATFS* fs, DIR* d, bool* found) {
  *found = false;
  d->obj.fs = fs;
  d->obj.sclust = root_cluster(fs);
  TRY(dir_seek(d, 0));
  for (;;) {
    BYTE* e = nullptr;
    TRY(dir_load(d, &e));
    // A zero first byte ends the directory, so d stops on that entry with *found still false.
    if (e[ent::name] == 0) return FR_OK;
    BYTE attr = e[ent::attr] & kAttrMask;
    // Long-name entries have the volume bit set too, so they must be ruled out before that bit can
    // mean a label.
    if (e[ent::name] != kEntryDeleted && attr != kAttrLfn && (attr & kAttrVolume)) {
      *found = true;
      return FR_OK;
    }
    FRESULT res = dir_next(d, false);
    if (res == FR_NO_FILE) return FR_OK;
    TRY(res);
  }
}

// Writes the label field of the boot sector and of its FAT32 backup.
FRESULT label_to_boot(FATFS* fs, const BYTE* label) {
  // Loading the boot sector moves the window off the root directory, so an entry changed by
  // f_setlabel is written back here.
  TRY(window_move(fs, fs->volbase));
  bool fat32 = fs->fs_type == FS_FAT32;
  if (fs->win[fat32 ? bpb::boot_sig32 : bpb::boot_sig] != 0x29) return FR_OK;  // no label field
  std::memcpy(fs->win + (fat32 ? bpb::vol_lab32 : bpb::vol_lab), label, 11);
  // The main sector only becomes dirty and reaches the disk with f_setlabel's fs_sync; the backup
  // below is written at once from the same buffer.
  fs->wflag = 1;
  if (!fat32) return FR_OK;
  WORD backup = ld16(fs->win + bpb::bk_boot);
  // Zero means there is no backup. An offset at or past the first FAT is ignored, since writing
  // there would destroy FAT or file data.
  if (backup == 0 || fs->volbase + backup >= fs->fatbase) return FR_OK;
  cache_forget(fs->pdrv, fs->volbase + backup, 1);
  return disk_write(fs->pdrv, fs->win, fs->volbase + backup, 1) == RES_OK ? FR_OK : FR_DISK_ERR;
}

}  // namespace
}  // namespace fatfs

using namespace fatfs;

FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn) {
  FATFS* fs = nullptr;
  TRY(volume_find(&path, &fs, false));
  if (is_exfat(fs)) return exfat_getlabel(fs, label, vsn);
  if (label) {
    label[0] = 0;
    DIR d{};
    bool found = false;
    TRY(label_find(fs, &d, &found));
    if (found) {
      BYTE* e = nullptr;
      TRY(dir_load(&d, &e));
      char16_t text[11];
      UINT n = 0;
      for (UINT i = 0; i < 11; i++) {
        // A stored 0x05 in the first byte stands for 0xE5, which would otherwise mark the entry as
        // deleted.
        BYTE b = i == 0 && e[i] == 0x05 ? kEntryDeleted : e[i];
        text[n++] = cp437_to_unicode(b);
      }
      while (n > 0 && text[n - 1] == ' ') n--;
      // 34 bytes cover the worst case: 11 characters of three UTF-8 bytes each, plus the
      // terminator.
      if (!utf16_to_utf8(text, n, label, 34)) label[0] = 0;
    }
  }
  if (vsn) {
    TRY(window_move(fs, fs->volbase));
    *vsn = ld32(fs->win + (fs->fs_type == FS_FAT32 ? bpb::vol_id32 : bpb::vol_id));
  }
  return FR_OK;
}

FRESULT f_setlabel(const TCHAR* label) {
  FATFS* fs = nullptr;
  TRY(volume_find(&label, &fs, true));
  if (is_exfat(fs)) return exfat_setlabel(fs, label);
  BYTE text[11];
  std::memset(text, ' ', sizeof text);
  // "data 1" becomes "DATA 1" padded with spaces to 11 bytes. An empty label, or one of up to 11
  // spaces, ends with n at 0, which removes the label below.
  UINT n = 0;
  while (*label) {
    char32_t c = 0;
    if (!utf8_next(&label, &c) || c < 0x20 || c >= 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", static_cast<int>(c)) ||
        n == sizeof text) {
      return FR_INVALID_NAME;
    }
    text[n++] = static_cast<BYTE>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  while (n > 0 && text[n - 1] == ' ') n--;
  if (n > 0 && text[0] == ' ') return FR_INVALID_NAME;

  DIR d{};
  bool found = false;
  TRY(label_find(fs, &d, &found));
  BYTE* e = nullptr;
  if (n == 0) {
    if (found) {
      TRY(dir_load(&d, &e));
      e[ent::name] = kEntryDeleted;
      fs->wflag = 1;
    }
  } else {
    if (!found) TRY(dir_alloc(&d, 1));
    TRY(dir_load(&d, &e));
    std::memset(e, 0, kEntrySize);
    std::memcpy(e + ent::name, text, sizeof text);
    e[ent::attr] = kAttrVolume;
    entry_stamp(e, ent::wrt_time, ent::wrt_date, get_fattime());
    fs->wflag = 1;
  }
  static const BYTE kNoName[11] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
  TRY(label_to_boot(fs, n ? text : kNoName));
  return fs_sync(fs);
}
