// exFAT files: opening and creating by entry set, truncating and writing the
// stream entry back.
#include "fatfs_exfat_internal.h"

namespace fatfs {

using namespace exfat;

// Opens, creates and cuts exFAT files and writes their entry back. Opening resolves the path,
// applies the mode to what was found, checks the clusters against the length and takes the lock
// before it frees old contents or fills the FIL. First cluster, allocation state and size then
// live in fp->obj; truncating changes only that copy, and exfat_sync_entry carries it to the
// directory.
FRESULT exfat_open(FIL* fp, FATFS* fs, const TCHAR* path, BYTE mode, bool exclusive) {
  DIR d{};
  d.obj.fs = fs;
  PathName name;
  EntrySet set;
  DirScan scan;
  FRESULT res = xpath_follow(&d, path, &name, &set, &scan);
  if (res == FR_OK && (name.flags & kNameRoot)) return FR_INVALID_NAME;
  bool creating = mode & (FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS);
  bool created = false;
  if (res == FR_NO_FILE && creating) {
    FFOBJID none{};
    set_make(fs, &set, name, AM_ARC, none, get_fattime());
    TRY(set_register(&d, &set, &scan));
    created = true;
  } else {
    TRY(res);
    WORD attr = set_attr(set);
    if (attr & AM_DIR) return creating ? FR_DENIED : FR_NO_FILE;
    if (mode & FA_CREATE_NEW) return FR_EXIST;
    if ((attr & AM_RDO) && (mode & (FA_WRITE | FA_CREATE_ALWAYS))) return FR_DENIED;
  }
  FFOBJID obj{};
  set_object(fs, set, d, &obj);
  FSIZE_t valid = ld64(set.e[1] + xent::valid_len);
  if (obj.objsize > kMaxExfatFileSize) return FR_DENIED;
  TRY(object_check(fs, obj.sclust, obj.stat, clusters_for(fs, obj.objsize)));
  TRY(lock_take(fs, d.obj.sclust, set.index, exclusive));
  bool truncated = !created && (mode & FA_CREATE_ALWAYS);
  if (truncated) {
    res = object_free(fs, obj.sclust, obj.stat, clusters_for(fs, obj.objsize));
    if (res != FR_OK) {
      // The lock is already held at this point, so this failure has to give it back.
      lock_release(fs, d.obj.sclust, set.index, exclusive);
      return res;
    }
    obj.sclust = 0;
    obj.stat = 0;
    obj.objsize = 0;
    valid = 0;
  }
  fp->obj = obj;
  fp->valid = valid;
  fp->dir_sect = 0;
  fp->dir_ofs = 0;
  fp->dir_sclust = d.obj.sclust;
  fp->dir_index = set.index;
  fp->flag = static_cast<BYTE>(created || truncated ? kFileModified : 0);
  return FR_OK;
}

// objsize must still be the old size: it gives the clusters held, fptr those to keep. With 4 KiB
// clusters, objsize 20000 and fptr 5000 keep 2 of 5. Neither objsize nor valid is changed here.
FRESULT exfat_truncate(FIL* fp) {
  FATFS* fs = fp->obj.fs;
  DWORD have = clusters_for(fs, fp->obj.objsize);
  DWORD keep = clusters_for(fs, fp->fptr);
  if (keep < have) {
    if (keep == 0) {
      TRY(object_free(fs, fp->obj.sclust, fp->obj.stat, have));
      fp->obj.sclust = 0;
      fp->obj.stat = 0;
    } else if (fp->obj.stat == kContiguous) {
      TRY(object_free(fs, fp->obj.sclust + keep, kContiguous, have - keep));
    } else {
      DWORD last = 0;
      DWORD next = 0;
      TRY(exfat_file_cluster(fp, keep - 1, false, &last));
      TRY(fat_next(fs, last, &next));
      // The kept part is ended before the rest is freed, so a failure in between leaves no link
      // into free clusters.
      TRY(fat_put(fs, last, 0xFFFFFFFF));
      if (next != 0) TRY(object_free(fs, next, 0, have - keep));
    }
  }
  return FR_OK;
}

FRESULT exfat_sync_entry(FIL* fp) { return entry_write_back(fp->obj.fs, &fp->obj, get_fattime()); }

}  // namespace fatfs
