// Files: opening in the FatFs modes, reading, writing, seeking, truncating
// and writing the directory entry back.
#include <algorithm>

#include "fatfs_internal.h"

namespace fatfs {
namespace {

constexpr BYTE kFileExclusive = 0x80;  // FIL::flag: holds the exclusive lock
constexpr BYTE kModeMask = FA_READ | FA_WRITE | FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_APPEND;
constexpr BYTE kModeAppend = 0x20;  // FA_OPEN_APPEND beyond FA_OPEN_ALWAYS

// Every public call but f_close starts here. An error recorded by file_abort comes back on each
// later call, so a file that hit a disk or structure error can only be closed.
FRESULT file_validate(FIL* fp, FATFS** fs) {
  if (!fp) return FR_INVALID_OBJECT;
  TRY(object_validate(&fp->obj, fs));
  return static_cast<FRESULT>(fp->err);
}

// A damaged volume or a failing drive stops further use of the file.
FRESULT file_abort(FIL* fp, FRESULT res) {
  // FR_OK and refusals pass through unchanged, so callers can wrap their final result in this, as
  // f_truncate does. Only these two errors stick to the handle.
  if (res == FR_DISK_ERR || res == FR_INT_ERR) fp->err = static_cast<BYTE>(res);
  return res;
}

// The cluster with index idx in the file's chain. With grow, missing clusters
// are added and *out is 0 when the volume is full.
FRESULT file_cluster(FIL* fp, DWORD idx, bool grow, DWORD* out) {
  FATFS* fs = fp->obj.fs;
  if (is_exfat(fs)) return exfat_file_cluster(fp, idx, grow, out);
  *out = 0;
  DWORD c = fp->obj.sclust;
  DWORD i = 0;
  // The FAT links only lead forward, so the remembered cluster helps only at or before idx. With
  // cluster 5 remembered, index 7 takes two links, while index 3 is walked from the start of the
  // chain. A clust of 0 means nothing is remembered.
  if (fp->clust != 0 && fp->clust_idx <= idx) {
    c = fp->clust;
    i = fp->clust_idx;
  } else if (c == 0) {
    if (!grow) return FR_INT_ERR;
    TRY(chain_stretch(fs, 0, &c));
    if (c == 0) return FR_OK;
    // The first cluster of an empty file is known only to the handle until f_sync stores it in the
    // directory entry, hence the modified flag.
    fp->obj.sclust = c;
    fp->flag |= kFileModified;
  }
  while (i < idx) {
    DWORD next = 0;
    TRY(file_fat_next(fp, c, &next));
    if (next == 0) {
      if (!grow) return FR_INT_ERR;  // the chain is shorter than the size
      fp->fat_sect = kNoSector;      // the link changes in the volume's window
      TRY(chain_stretch(fs, c, &next));
      if (next == 0) return FR_OK;
    }
    c = next;
    i++;
  }
  // Reached only when the walk got to idx. On a full volume or an error the earlier remembered
  // pair stays, and it still matches.
  fp->clust = c;
  fp->clust_idx = i;
  *out = c;
  return FR_OK;
}

// How many of want whole sectors from sector sec of cluster c lie in a row
// on the disk: the clusters after c are followed (with grow, added) while
// each is the next one on the disk.
FRESULT file_run(FIL* fp, DWORD c, UINT sec, UINT want, bool grow, UINT* count) {
  // Expects c to be the cluster that holds the current position, since idx is derived from fptr.
  // With 8 sectors a cluster, sec 6 and want 20, adjacent clusters add up as 2 + 8 + 8 + 2.
  FATFS* fs = fp->obj.fs;
  DWORD cl_bytes = cluster_bytes(fs);
  DWORD idx = static_cast<DWORD>(fp->fptr / cl_bytes);
  *count = std::min<UINT>(want, fs->csize - sec);
  while (*count < want) {
    DWORD next = 0;
    TRY(file_cluster(fp, idx + 1, grow, &next));
    // A 0 from a full volume ends the run here too. A cluster that was added but is not adjacent
    // stays in the chain, and the caller's next round begins with it.
    if (next != c + 1) break;
    c = next;
    idx++;
    *count += std::min<UINT>(want - *count, fs->csize);
  }
  return FR_OK;
}

// Checks the chain of a file being opened against its size.
FRESULT file_check_chain(FATFS* fs, const FFOBJID* obj) {
  // An empty file has no cluster at all. A chain longer than the size needs is accepted, one too
  // short is not: with 4096-byte clusters, 2 of them hold 8192 bytes and fail a size of 10000.
  if (obj->sclust == 0) return obj->objsize == 0 ? FR_OK : FR_INT_ERR;
  if (!cluster_valid(fs, obj->sclust)) return FR_INT_ERR;
  DWORD n = 0;
  TRY(chain_length(fs, obj->sclust, &n));
  // The count is widened before multiplying, as the product can pass 32 bits.
  return static_cast<FSIZE_t>(n) * cluster_bytes(fs) < obj->objsize ? FR_INT_ERR : FR_OK;
}

// Empties an existing file's entry for FA_CREATE_ALWAYS.
FRESULT file_truncate_entry(FATFS* fs, DIR* d, DWORD stamp) {
  BYTE* e = nullptr;
  TRY(dir_load(d, &e));
  // The old start has to be read before the entry is cleared, or the chain could no longer be
  // found to free it.
  DWORD old = entry_cluster(fs, e);
  e[ent::attr] = AM_ARC;
  entry_set_cluster(e, 0);
  st32(e + ent::size, 0);
  entry_stamp(e, ent::crt_time, ent::crt_date, stamp);
  entry_stamp(e, ent::wrt_time, ent::wrt_date, stamp);
  fs->wflag = 1;
  // Freeing the chain works on the FAT and may move the shared window, so e must not be used after
  // this. f_open loads the entry again for that reason.
  return cluster_valid(fs, old) ? chain_remove(fs, old, 0) : FR_OK;
}

// Writes zeros from the position up to end, a sector at a time; *full
// tells whether the volume filled up first.
FRESULT file_fill_zeros(FIL* fp, FSIZE_t end, bool* full) {
  static const BYTE kZeros[kSectorSize] = {};
  *full = false;
  while (fp->fptr < end) {
    // The first piece ends at a sector boundary and the following ones are whole sectors. From 700
    // to 2000 the pieces are 324, 512 and 464 bytes. f_write advances fptr, which ends the loop.
    UINT chunk = static_cast<UINT>(std::min<FSIZE_t>(end - fp->fptr, kSectorSize - fp->fptr % kSectorSize));
    UINT bw = 0;
    TRY(f_write(fp, kZeros, chunk, &bw));
    if (bw < chunk) {
      *full = true;
      return FR_OK;
    }
  }
  return FR_OK;
}

// Part of an exFAT file past its valid length, written by another system,
// holds stale card data: a writer turns it into zeros first.
FRESULT file_zero_invalid(FIL* fp) {
  // Moves the position, so the caller has to set fptr afterwards.
  fp->fptr = fp->valid;
  bool full = false;
  TRY(file_fill_zeros(fp, fp->obj.objsize, &full));
  if (full) return FR_DISK_ERR;
  fp->valid = fp->obj.objsize;
  return FR_OK;
}

// Finishes what exfat_open began: the handle's flags, its cluster memory and its starting
// position. Flags and err are set before any zeroing, because f_write checks both.
FRESULT exfat_open_file(FIL* fp, FATFS* fs, const TCHAR* path, BYTE mode, bool exclusive) {
  TRY(exfat_open(fp, fs, path, mode, exclusive));
  fp->flag = static_cast<BYTE>((mode & (FA_READ | FA_WRITE)) | (exclusive ? kFileExclusive : 0) | fp->flag);
  fp->err = 0;
  fp->clust = 0;
  fp->clust_idx = 0;
  fp->fat_sect = kNoSector;
  if ((fp->flag & FA_WRITE) && fp->valid < fp->obj.objsize) {
    // On failure the handle is closed again, which gives back its lock, and the first error is
    // what the caller sees.
    FRESULT res = file_zero_invalid(fp);
    if (res != FR_OK) {
      (void)f_close(fp);
      return res;
    }
  }
  fp->fptr = mode & kModeAppend ? fp->obj.objsize : 0;
  return FR_OK;
}

}  // namespace
}  // namespace fatfs

using namespace fatfs;

// Looks the name up, creates or checks its entry, takes the lock, and only then empties an
// existing file and fills in the handle. exFAT volumes branch off once the volume is found.
FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
  if (!fp) return FR_INVALID_OBJECT;
  fp->obj.fs = nullptr;
  mode &= kModeMask;
  // Anything beyond plain reading counts as exclusive, so FA_READ with FA_OPEN_ALWAYS does too,
  // even if the file already exists.
  bool exclusive = (mode & ~FA_READ) != 0;
  FATFS* fs = nullptr;
  TRY(volume_find(&path, &fs, exclusive));
  if (is_exfat(fs)) return exfat_open_file(fp, fs, path, mode, exclusive);
  DIR d{};
  d.obj.fs = fs;
  PathName name;
  DirScan scan;
  FRESULT res = path_follow(&d, path, &name, &scan);
  if (res == FR_OK && (name.flags & kNameRoot)) return FR_INVALID_NAME;
  DWORD stamp = get_fattime();
  bool created = false;
  BYTE* e = nullptr;
  if (res == FR_NO_FILE && (mode & (FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS))) {
    TRY(dir_register(&d, &name, &scan));
    TRY(dir_load(&d, &e));
    e[ent::attr] = AM_ARC;
    entry_stamp(e, ent::crt_time, ent::crt_date, stamp);
    entry_stamp(e, ent::wrt_time, ent::wrt_date, stamp);
    entry_stamp(e, 0, ent::acc_date, stamp);
    fs->wflag = 1;
    created = true;
  } else {
    // Without a creating mode a missing file ends here with FR_NO_FILE, as does any other look-up
    // error.
    TRY(res);
    TRY(dir_load(&d, &e));
    BYTE attr = e[ent::attr];
    if (attr & AM_DIR) return mode & (FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS) ? FR_DENIED : FR_NO_FILE;
    if (mode & FA_CREATE_NEW) return FR_EXIST;
    // FA_CREATE_ALWAYS is refused even without FA_WRITE, since it would empty the file.
    if ((attr & AM_RDO) && (mode & (FA_WRITE | FA_CREATE_ALWAYS))) return FR_DENIED;
  }
  // The lock comes before truncation, so a conflicting open is refused while the file's clusters
  // are still in place.
  TRY(lock_take(fs, d.obj.sclust, d.dptr, exclusive));
  res = FR_OK;
  bool truncated = !created && (mode & FA_CREATE_ALWAYS);
  if (truncated) res = file_truncate_entry(fs, &d, stamp);
  // The entry is loaded anew because truncating, or taking the window for anything else, can leave
  // e pointing at another sector.
  if (res == FR_OK) res = dir_load(&d, &e);
  if (res == FR_OK) {
    fp->obj = {fs, fs->id, e[ent::attr], entry_cluster(fs, e), ld32(e + ent::size)};
    res = file_check_chain(fs, &fp->obj);
  }
  if (res != FR_OK) {
    fp->obj.fs = nullptr;
    // From lock_take on, each failure has to release the lock with the same key and mode it was
    // taken with.
    lock_release(fs, d.obj.sclust, d.dptr, exclusive);
    return res;
  }
  fp->dir_sect = d.sect;
  // Sector and offset let f_sync reach the entry without a directory cursor. Entry 35 is the
  // fourth of its sector, at offset 3 * 32 = 96.
  fp->dir_ofs = d.dptr % kEntriesPerSector * kEntrySize;
  fp->dir_sclust = d.obj.sclust;
  fp->dir_index = d.dptr;
  // A created or emptied file counts as modified even if opened only for reading, so that closing
  // it still flushes the entry.
  fp->flag = static_cast<BYTE>((mode & (FA_READ | FA_WRITE)) | (exclusive ? kFileExclusive : 0) |
                               (created || truncated ? kFileModified : 0));
  fp->err = 0;
  // Append only sets the starting position; f_lseek can move it, and later writes go where it
  // points.
  fp->fptr = mode & kModeAppend ? fp->obj.objsize : 0;
  fp->valid = fp->obj.objsize;
  fp->fat_sect = kNoSector;
  fp->clust = 0;
  fp->clust_idx = 0;
  return FR_OK;
}

// Reads up to the end of the file, so a short *br with FR_OK means the end was reached. Whole
// sectors go straight to the caller's buffer, partial ones through the volume's window.
FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
  UINT dummy = 0;
  if (!br) br = &dummy;
  *br = 0;
  FATFS* fs = nullptr;
  TRY(file_validate(fp, &fs));
  if (!(fp->flag & FA_READ)) return FR_DENIED;
  if (!buff && btr) return FR_INVALID_PARAMETER;
  FSIZE_t left = fp->obj.objsize > fp->fptr ? fp->obj.objsize - fp->fptr : 0;
  if (btr > left) btr = static_cast<UINT>(left);
  BYTE* out = static_cast<BYTE*>(buff);
  DWORD cl_bytes = cluster_bytes(fs);
  if (fp->fptr + btr > fp->valid) {
    // Past the valid length there are only zeros.
    UINT real = fp->valid > fp->fptr ? static_cast<UINT>(fp->valid - fp->fptr) : 0;
    UINT got = 0;
    // Calls itself once for the stored part, which ends exactly at valid and so skips this branch.
    // With size 1000, valid 600, position 500 and btr 400, it reads 100 bytes and zeros 300.
    FRESULT res = real ? f_read(fp, out, real, &got) : FR_OK;
    *br = got;
    if (res != FR_OK || got < real) return res;
    std::memset(out + real, 0, btr - real);
    fp->fptr += btr - real;
    *br = btr;
    return FR_OK;
  }
  while (btr > 0) {
    DWORD c = 0;
    FRESULT res = file_cluster(fp, static_cast<DWORD>(fp->fptr / cl_bytes), false, &c);
    if (res != FR_OK) return file_abort(fp, res);
    DWORD in_cluster = static_cast<DWORD>(fp->fptr % cl_bytes);
    UINT sec = in_cluster / kSectorSize;
    UINT ofs = in_cluster % kSectorSize;
    LBA_t sect = cluster_sector(fs, c) + sec;
    UINT n = 0;
    if (ofs == 0 && btr >= kSectorSize) {
      UINT count = 0;
      res = file_run(fp, c, sec, btr / kSectorSize, false, &count);
      if (res != FR_OK) return file_abort(fp, res);
      // A dirty window in the range holds newer data than the disk.
      if (fs->wflag && fs->winsect >= sect && fs->winsect < sect + count) {
        res = window_sync(fs);
        if (res != FR_OK) return file_abort(fp, res);
      }
      if (disk_read(fs->pdrv, out, sect, count) != RES_OK) return file_abort(fp, FR_DISK_ERR);
      n = count * kSectorSize;
    } else {
      res = window_move(fs, sect);
      if (res != FR_OK) return file_abort(fp, res);
      // Stops at the sector's end: 300 bytes from offset 400 take 112 here and the other 188 in
      // the next round.
      n = std::min<UINT>(btr, kSectorSize - ofs);
      std::memcpy(out, fs->win + ofs, n);
    }
    out += n;
    fp->fptr += n;
    *br += n;
    btr -= n;
  }
  return FR_OK;
}

// Mirrors f_read but lets the chain grow. Size, valid length and the modified flag are updated
// after every piece, so they cover what was written even if a later piece fails.
FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw) {
  UINT dummy = 0;
  if (!bw) bw = &dummy;
  *bw = 0;
  FATFS* fs = nullptr;
  TRY(file_validate(fp, &fs));
  if (!(fp->flag & FA_WRITE)) return FR_DENIED;
  if (!buff && btw) return FR_INVALID_PARAMETER;
  FSIZE_t max = max_file_size(fs);
  // Cuts the write at the largest size the volume type allows. On FAT, 1000 bytes at position
  // 4294967000 become 295.
  if (fp->fptr + btw > max) btw = static_cast<UINT>(max - std::min(fp->fptr, max));
  const BYTE* in = static_cast<const BYTE*>(buff);
  DWORD cl_bytes = cluster_bytes(fs);
  while (btw > 0) {
    DWORD c = 0;
    FRESULT res = file_cluster(fp, static_cast<DWORD>(fp->fptr / cl_bytes), true, &c);
    if (res != FR_OK) return file_abort(fp, res);
    if (c == 0) break;  // full: a short count with FR_OK
    DWORD in_cluster = static_cast<DWORD>(fp->fptr % cl_bytes);
    UINT sec = in_cluster / kSectorSize;
    UINT ofs = in_cluster % kSectorSize;
    LBA_t sect = cluster_sector(fs, c) + sec;
    UINT n = 0;
    if (ofs == 0 && btw >= kSectorSize) {
      UINT count = 0;
      res = file_run(fp, c, sec, btw / kSectorSize, true, &count);
      if (res != FR_OK) return file_abort(fp, res);
      cache_forget(fs->pdrv, sect, count);
      if (disk_write(fs->pdrv, in, sect, count) != RES_OK) return file_abort(fp, FR_DISK_ERR);
      if (fs->winsect >= sect && fs->winsect < sect + count) {
        // The window may hold one of the sectors just written. It takes the new data and is marked
        // unmodified; otherwise its older content could later be flushed over the new.
        std::memcpy(fs->win, in + (fs->winsect - sect) * kSectorSize, kSectorSize);
        fs->wflag = 0;
      }
      n = count * kSectorSize;
    } else {
      // A sector wholly past the end holds nothing to keep: no need to read it.
      bool fresh = fp->fptr - ofs >= fp->obj.objsize;
      // With a size of 1024, a write at 1024 claims a zeroed sector; with a size of 1000, the
      // sector starting at 512 is loaded first to keep its bytes.
      res = fresh ? window_claim(fs, sect) : window_move(fs, sect);
      if (res != FR_OK) return file_abort(fp, res);
      n = std::min<UINT>(btw, kSectorSize - ofs);
      std::memcpy(fs->win + ofs, in, n);
      fs->wflag = 1;
    }
    in += n;
    fp->fptr += n;
    *bw += n;
    btw -= n;
    if (fp->fptr > fp->obj.objsize) fp->obj.objsize = fp->fptr;
    if (fp->fptr > fp->valid) fp->valid = fp->fptr;
    fp->flag |= kFileModified;
  }
  return FR_OK;
}

// A handle without FA_WRITE stops at the end of the file, while a writer extends it. FR_OK does
// not prove that ofs was reached: on a full volume fptr shows how far it got.
FRESULT f_lseek(FIL* fp, FSIZE_t ofs) {
  FATFS* fs = nullptr;
  TRY(file_validate(fp, &fs));
  if (ofs > fp->obj.objsize && !(fp->flag & FA_WRITE)) ofs = fp->obj.objsize;
  ofs = std::min(ofs, max_file_size(fs));
  if (ofs <= fp->obj.objsize) {
    // The remembered cluster can stay, as file_cluster restarts from the beginning when it lies
    // past the new position.
    fp->fptr = ofs;
    return FR_OK;
  }
  // Extending: the gap reads as zeros; a full volume stops it short.
  fp->fptr = fp->obj.objsize;
  bool full = false;
  return file_fill_zeros(fp, ofs, &full);
}

// Cuts the file at the current position and does nothing at or past the end. The directory entry
// follows with f_sync or f_close.
FRESULT f_truncate(FIL* fp) {
  FATFS* fs = nullptr;
  TRY(file_validate(fp, &fs));
  if (!(fp->flag & FA_WRITE)) return FR_DENIED;
  if (fp->fptr >= fp->obj.objsize) return FR_OK;
  FRESULT res = FR_OK;
  if (is_exfat(fs)) {
    res = exfat_truncate(fp);
  } else if (fp->fptr == 0) {
    res = chain_remove(fs, fp->obj.sclust, 0);
    fp->obj.sclust = 0;
  } else {
    DWORD c = 0;
    DWORD next = 0;
    // The cluster of the last kept byte becomes the end of the chain. With 4096-byte clusters,
    // position 4096 keeps one cluster and 4097 keeps two.
    res = file_cluster(fp, static_cast<DWORD>((fp->fptr - 1) / cluster_bytes(fs)), false, &c);
    if (res == FR_OK) res = fat_next(fs, c, &next);
    if (res == FR_OK && next != 0) res = chain_remove(fs, next, c);
  }
  fp->obj.objsize = fp->fptr;
  fp->valid = std::min(fp->valid, fp->fptr);
  // The remembered cluster and the file's FAT window may describe links that were just freed, so
  // both are dropped.
  fp->clust = 0;
  fp->fat_sect = kNoSector;
  fp->flag |= kFileModified;
  return file_abort(fp, res);
}

// Writes start cluster, size and times to the directory entry, then flushes the volume. An
// unmodified file returns at once without touching the disk.
FRESULT f_sync(FIL* fp) {
  FATFS* fs = nullptr;
  TRY(file_validate(fp, &fs));
  if (!(fp->flag & kFileModified)) return FR_OK;
  FRESULT res = FR_OK;
  if (is_exfat(fs)) {
    res = exfat_sync_entry(fp);
    if (res == FR_OK) res = fs_sync(fs);
    if (res != FR_OK) return file_abort(fp, res);
    fp->flag &= static_cast<BYTE>(~kFileModified);
    return FR_OK;
  }
  res = window_move(fs, fp->dir_sect);
  if (res != FR_OK) return file_abort(fp, res);
  BYTE* e = fs->win + fp->dir_ofs;
  DWORD stamp = get_fattime();
  e[ent::attr] |= AM_ARC;
  entry_set_cluster(e, fp->obj.sclust);
  st32(e + ent::size, static_cast<DWORD>(fp->obj.objsize));
  entry_stamp(e, ent::wrt_time, ent::wrt_date, stamp);
  entry_stamp(e, 0, ent::acc_date, stamp);
  fs->wflag = 1;
  res = fs_sync(fs);
  if (res != FR_OK) return file_abort(fp, res);
  // Cleared only once the flush succeeded, so an entry that did not reach the disk is never taken
  // for written.
  fp->flag &= static_cast<BYTE>(~kFileModified);
  return FR_OK;
}

FRESULT f_close(FIL* fp) {
  FATFS* fs = nullptr;
  // Checks the volume only, not fp->err, so that a file stopped by an error can still be closed
  // and its lock released.
  TRY(object_validate(fp ? &fp->obj : nullptr, &fs));
  // After a recorded error the entry is not written; that error is returned instead. A failing
  // f_sync does not keep the handle open either.
  FRESULT res = fp->err ? static_cast<FRESULT>(fp->err) : f_sync(fp);
  lock_release(fs, fp->dir_sclust, fp->dir_index, fp->flag & kFileExclusive);
  fp->obj.fs = nullptr;
  return res;
}
