// f_rename: a file moves to a new name, or takes the place of an existing
// file, without its data being copied. The steps reach the card in order
// (the window writes a changed sector back before it loads another), the
// target's entry in one sector write, so a cut at any moment leaves the
// target's old or new contents whole; at worst the clusters of the side that
// lost are no longer linked from any entry.

#include "fatfs_internal.h"

using namespace fatfs;

namespace {

// Both paths on one volume, past their drives.
FRESULT rename_volume(const TCHAR** path_old, const TCHAR** path_new, FATFS** fs) {
  FATFS* other = nullptr;
  TRY(volume_find(path_old, fs, true));
  TRY(volume_find(path_new, &other, true));
  return other == *fs ? FR_OK : FR_INVALID_DRIVE;
}

FRESULT fat_rename(FATFS* fs, const TCHAR* path_old, const TCHAR* path_new) {
  DIR src{};
  src.obj.fs = fs;
  PathName name;
  TRY(path_follow(&src, path_old, &name));
  if (name.flags & kNameRoot) return FR_INVALID_NAME;
  if (lock_held(fs, src.obj.sclust, src.dptr)) return FR_LOCKED;
  BYTE* e = nullptr;
  TRY(dir_load(&src, &e));
  if (e[ent::attr] & AM_DIR) return FR_DENIED;
  BYTE moved[kEntrySize];
  std::memcpy(moved, e, kEntrySize);

  DIR dst{};
  dst.obj.fs = fs;
  DirScan scan;
  FRESULT res = path_follow(&dst, path_new, &name, &scan);
  if (res == FR_OK) {
    if (name.flags & kNameRoot) return FR_INVALID_NAME;
    if (dst.obj.sclust == src.obj.sclust && dst.dptr == src.dptr) return FR_OK;
    if (lock_held(fs, dst.obj.sclust, dst.dptr)) return FR_LOCKED;
    TRY(dir_load(&dst, &e));
    if (e[ent::attr] & AM_DIR) return FR_EXIST;
    if (e[ent::attr] & AM_RDO) return FR_DENIED;
    const DWORD old = entry_cluster(fs, e);
    // The source's entry goes first: no two entries ever share a chain.
    TRY(dir_remove(&src));
    TRY(dir_load(&dst, &e));
    e[ent::attr] = static_cast<BYTE>(moved[ent::attr] | AM_ARC);
    entry_set_cluster(e, entry_cluster(fs, moved));
    std::memcpy(e + ent::wrt_time, moved + ent::wrt_time, 4);
    std::memcpy(e + ent::size, moved + ent::size, 4);
    fs->wflag = 1;
    if (cluster_valid(fs, old)) TRY(chain_remove(fs, old, 0));
    return fs_sync(fs);
  }
  if (res != FR_NO_FILE) return res;
  TRY(dir_remove(&src));
  TRY(dir_register(&dst, &name, &scan));
  TRY(dir_load(&dst, &e));
  std::memcpy(e + ent::attr, moved + ent::attr, kEntrySize - ent::attr);
  e[ent::nt_case] = 0;  // the case flags belonged to the old 8.3 name
  fs->wflag = 1;
  return fs_sync(fs);
}

}  // namespace

FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new) {
  FATFS* fs = nullptr;
  TRY(rename_volume(&path_old, &path_new, &fs));
  if (is_exfat(fs)) return exfat_rename(fs, path_old, path_new);
  return fat_rename(fs, path_old, path_new);
}
