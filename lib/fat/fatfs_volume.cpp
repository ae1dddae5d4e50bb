// Volumes: registration and mounting, the sector window, FAT entries, cluster
// chains and the open-object locks.
#include <array>

#include "fatfs_internal.h"

namespace fatfs {
namespace {

// Indexed by the drive number volume_parse returns; null means nothing is registered there.
// object_validate also looks an object's fs up here before reading through it.
FATFS* g_volumes[FF_VOLUMES];
// Stamped into fs->id by each successful mount, so objects opened before a remount no longer match
// in object_validate.
WORD g_mount_count;

// One open object, known by its volume, dir_sclust and index. lock_take and lock_release keep it
// at either one writer and no readers, or one or more readers and no writer.
struct OpenLock {
  const FATFS* fs;  // null: slot free
  DWORD dir_sclust;
  DWORD index;
  WORD readers;
  bool writer;
};
std::array<OpenLock, kMaxLocks> g_locks;

// Clean copies of recently used sectors, as the drive holds them: the window
// going to and fro between a directory, the FAT and FSInfo reads none of
// them again. Every write the library makes passes through here.
constexpr int kCachedSectors = 32;  // 16 KiB: a sector each of a score of folders, the FAT and FSInfo
// pdrv and sect together are the key, and cache_put keeps a sector in at most one entry. used is
// the tick of the last cache_put; a hit in cache_find leaves it alone.
struct CachedSector {
  bool valid;
  BYTE pdrv;
  LBA_t sect;
  DWORD used;
  BYTE data[kSectorSize];
};
std::array<CachedSector, kCachedSectors> g_cache;
DWORD g_cache_tick;

CachedSector* cache_find(BYTE pdrv, LBA_t sect) {
  for (CachedSector& c : g_cache) {
    if (c.valid && c.pdrv == pdrv && c.sect == sect) return &c;
  }
  return nullptr;
}

// Refreshes the sector's entry if it has one, else takes a free entry or the one with the lowest
// tick: with ticks 7, 3 and 9 and no free entry, the second goes.
void cache_put(BYTE pdrv, LBA_t sect, const BYTE* data) {
  CachedSector* c = cache_find(pdrv, sect);
  if (!c) {
    c = &g_cache[0];
    for (CachedSector& o : g_cache) {
      if (!o.valid || o.used < c->used) c = &o;
      if (!o.valid) break;
    }
  }
  *c = {true, pdrv, sect, ++g_cache_tick, {}};
  std::memcpy(c->data, data, kSectorSize);
}

void cache_drop(BYTE pdrv) {
  for (CachedSector& c : g_cache) {
    if (c.pdrv == pdrv) c.valid = false;
  }
}

void locks_drop(const FATFS* fs) {
  for (OpenLock& l : g_locks) {
    if (l.fs == fs) l = {};
  }
}

// Called with a null fs and zeros, this finds a free slot, which works because freed slots are
// reset to zeros.
OpenLock* lock_find(const FATFS* fs, DWORD dir_sclust, DWORD index) {
  for (OpenLock& l : g_locks) {
    if (l.fs == fs && l.dir_sclust == dir_sclust && l.index == index) return &l;
  }
  return nullptr;
}

DWORD end_mark(const FATFS* fs) {
  switch (fs->fs_type) {
    case FS_FAT12: return 0xFFF;
    case FS_FAT16: return 0xFFFF;
    case FS_EXFAT: return 0xFFFFFFFF;
    default: return 0x0FFFFFFF;
  }
}

// The smallest FAT value that ends a chain.
DWORD end_min(const FATFS* fs) {
  switch (fs->fs_type) {
    case FS_FAT12: return 0xFF8;
    case FS_FAT16: return 0xFFF8;
    case FS_EXFAT: return 0xFFFFFFF8;
    default: return 0x0FFFFFF8;
  }
}

enum class BootKind { Fat, ExFat, Other, Blank };

// v & (v - 1) clears the lowest set bit: 8 & 7 is 0, 12 & 11 leaves 8. Refusing zero also keeps
// volume_layout from dividing by a zero cluster size.
bool is_pow2(DWORD v) { return v != 0 && (v & (v - 1)) == 0; }

// What a sector looks like: a FAT boot sector, an exFAT one, something else
// with the 0x55AA signature (an MBR) or nothing usable.
BootKind boot_kind(const BYTE* b) {
  if (ld16(b + bpb::signature) != 0xAA55) return BootKind::Blank;
  if (std::memcmp(b + bpb::oem, "EXFAT   ", 8) == 0) return BootKind::ExFat;
  bool jump = (b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9 || b[0] == 0xE8;
  if (jump && ld16(b + bpb::bytes_per_sec) == kSectorSize && is_pow2(b[bpb::sec_per_clus]) &&
      ld16(b + bpb::rsvd_secs) != 0 && (b[bpb::num_fats] == 1 || b[bpb::num_fats] == 2)) {
    return BootKind::Fat;
  }
  return BootKind::Other;
}

// Finds the first sector of the volume: the drive's boot sector or an MBR
// partition.
FRESULT volume_locate(FATFS* fs, BYTE pt, LBA_t drive_sectors, LBA_t* base, BootKind* found) {
  TRY(window_move(fs, 0));
  BootKind kind = boot_kind(fs->win);
  *found = kind;
  // pt 0 accepts a volume that starts at sector 0, or else the first partition in use; 1 to 4 ask
  // for that partition and need an MBR.
  if (pt == 0 && kind != BootKind::Other) {
    *base = 0;
    return kind == BootKind::Fat || kind == BootKind::ExFat ? FR_OK : FR_NO_FILESYSTEM;
  }
  if (kind != BootKind::Other || pt > 4) return FR_NO_FILESYSTEM;
  *base = 0;
  for (UINT i = 0; i < 4 && *base == 0; i++) {
    if (pt != 0 && i != pt - 1U) continue;
    const BYTE* e = fs->win + kMbrTable + i * kMbrEntrySize;
    if (e[4] != 0) *base = ld32(e + 8);
  }
  if (*base == 0 || *base >= drive_sectors) return FR_NO_FILESYSTEM;
  TRY(window_move(fs, *base));
  *found = boot_kind(fs->win);
  return *found == BootKind::Fat || *found == BootKind::ExFat ? FR_OK : FR_NO_FILESYSTEM;
}

// Reads the FAT32 FSInfo sector, trusting only values that fit the volume.
FRESULT fsinfo_load(FATFS* fs) {
  TRY(window_move(fs, fs->fsi_sect));
  const BYTE* b = fs->win;
  if (ld32(b + fsi::lead_sig) != 0x41615252 || ld32(b + fsi::struc_sig) != 0x61417272 ||
      ld32(b + fsi::trail_sig) != 0xAA550000) {
    return FR_OK;
  }
  DWORD free_count = ld32(b + fsi::free_count);
  // n_fatent - 2 is the number of clusters. 0xFFFFFFFF, FAT32's mark for an unknown count, fails
  // the test as well.
  if (free_count <= fs->n_fatent - 2) fs->free_clst = free_count;
  DWORD next = ld32(b + fsi::nxt_free);
  if (cluster_valid(fs, next)) fs->last_clst = next;
  return FR_OK;
}

// Derives the layout from the boot sector in the window at base.
FRESULT volume_layout(FATFS* fs, LBA_t base, LBA_t drive_sectors) {
  const BYTE* b = fs->win;
  DWORD csize = b[bpb::sec_per_clus];
  DWORD rsvd = ld16(b + bpb::rsvd_secs);
  DWORD nfats = b[bpb::num_fats];
  DWORD n_root = ld16(b + bpb::root_ents);
  LBA_t total = ld16(b + bpb::tot_sec16) ? ld16(b + bpb::tot_sec16) : ld32(b + bpb::tot_sec32);
  bool fat32_bpb = ld16(b + bpb::fat_sz16) == 0;
  DWORD fatsz = fat32_bpb ? ld32(b + bpb::fat_sz32) : ld16(b + bpb::fat_sz16);
  if (fatsz == 0 || csize > 128) return FR_NO_FILESYSTEM;
  if (fat32_bpb ? (n_root != 0 || ld16(b + bpb::fs_ver) != 0) : (n_root == 0 || n_root % kEntriesPerSector)) {
    return FR_NO_FILESYSTEM;
  }
  // Sectors before the first cluster. With 1 reserved, two FATs of 250 and 512 root entries of 32
  // bytes: 1 + 500 + 32 = 533.
  LBA_t sysect = rsvd + static_cast<LBA_t>(nfats) * fatsz + n_root / kEntriesPerSector;
  // The first test keeps the subtraction below from wrapping; the second refuses a volume that
  // runs past the end of the drive.
  if (total <= sysect || base + total > drive_sectors) return FR_NO_FILESYSTEM;
  LBA_t nclst = (total - sysect) / csize;
  if (nclst == 0 || nclst > 0x0FFFFFF5) return FR_NO_FILESYSTEM;
  // Without a FAT32 boot sector the cluster count decides: 4084 is FAT12, 4085 is FAT16, and 65525
  // is refused.
  BYTE type = fat32_bpb ? FS_FAT32 : nclst <= 4084 ? FS_FAT12 : nclst <= 65524 ? FS_FAT16 : 0;
  if (type == 0) return FR_NO_FILESYSTEM;
  LBA_t entries = nclst + 2;
  // FAT12 takes a byte and a half per entry, rounded up: 5 entries need (15 + 1) / 2 = 8 bytes.
  // The test after it makes sure that the FAT covers the last cluster.
  LBA_t fat_bytes = type == FS_FAT12 ? (entries * 3 + 1) / 2 : entries * (type == FS_FAT16 ? 2 : 4);
  if (fat_bytes > static_cast<LBA_t>(fatsz) * kSectorSize) return FR_NO_FILESYSTEM;

  fs->csize = static_cast<WORD>(csize);
  fs->n_fats = static_cast<BYTE>(nfats);
  fs->n_rootdir = static_cast<WORD>(n_root);
  fs->n_fatent = static_cast<DWORD>(entries);
  fs->fsize = fatsz;
  fs->volbase = base;
  fs->fatbase = base + rsvd;
  fs->database = base + sysect;
  fs->free_clst = kUnknown;
  fs->last_clst = kUnknown;
  fs->fsi_sect = 0;
  fs->fsi_flag = 0;
  fs->fs_type = type;  // the FAT helpers below need it
  if (type != FS_FAT32) {
    // A sector number here, the fixed root after the last FAT; for FAT32 below, dirbase holds a
    // cluster number.
    fs->dirbase = fs->fatbase + static_cast<LBA_t>(nfats) * fatsz;
    return FR_OK;
  }
  fs->dirbase = ld32(b + bpb::root_clus);
  if (!cluster_valid(fs, static_cast<DWORD>(fs->dirbase))) return FR_NO_FILESYSTEM;
  DWORD fsi = ld16(b + bpb::fs_info);
  if (fsi == 0 || fsi >= rsvd) return FR_OK;
  fs->fsi_sect = base + fsi;
  return fsinfo_load(fs);
}

// Starts from nothing: fs_type is 0 until a layout is accepted, and locks, hints and an unsaved
// window of an earlier mount are dropped, so whoever wants that window kept must sync first.
FRESULT volume_mount(FATFS* fs, int vol, bool write) {
  fs->fs_type = 0;
  hints_clear(fs);
  index_drop_volume(fs);
  locks_drop(fs);
  fs->winsect = kNoSector;
  fs->wflag = 0;
  fs->pdrv = VolToPart[vol].pd;
  cache_drop(fs->pdrv);  // the card may have been changed or written elsewhere
  DSTATUS st = disk_initialize(fs->pdrv);
  if (st & (STA_NOINIT | STA_NODISK)) return FR_NOT_READY;
  if (write && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
  WORD ss = 0;
  if (disk_ioctl(fs->pdrv, GET_SECTOR_SIZE, &ss) != RES_OK || ss != kSectorSize) return FR_DISK_ERR;
  LBA_t drive_sectors = 0;
  if (disk_ioctl(fs->pdrv, GET_SECTOR_COUNT, &drive_sectors) != RES_OK) return FR_DISK_ERR;

  LBA_t base = 0;
  BootKind kind = BootKind::Blank;
  TRY(volume_locate(fs, VolToPart[vol].pt, drive_sectors, &base, &kind));
  FRESULT res =
      kind == BootKind::ExFat ? exfat_layout(fs, vol, base, drive_sectors) : volume_layout(fs, base, drive_sectors);
  // volume_layout sets fs_type before its last checks, so a failure there must be undone or the
  // volume would pass for mounted.
  if (res != FR_OK) {
    fs->fs_type = 0;
    return res;
  }
  if (++g_mount_count == 0) g_mount_count = 1;
  fs->id = g_mount_count;
  return FR_OK;
}

}  // namespace

// Reads "1:/a" as volume 1 and moves the path on to "/a". Without a colon before the first slash,
// as in "/a:b", it is volume 0 and the path stays; "12:/a" gives -1.
int volume_parse(const TCHAR** path) {
  const TCHAR* p = *path;
  if (!p) return -1;
  const TCHAR* q = p;
  while (*q && *q != ':' && *q != '/' && *q != '\\') q++;
  if (*q != ':') return 0;
  if (q - p != 1 || p[0] < '0' || p[0] >= '0' + FF_VOLUMES) return -1;
  *path = q + 1;
  return p[0] - '0';
}

// Mounts on first use, and again when the drive reports that it is no longer initialised; the
// remount changes fs->id, so older objects are refused from then on.
FRESULT volume_find(const TCHAR** path, FATFS** fs, bool write) {
  int vol = volume_parse(path);
  if (vol < 0) return FR_INVALID_DRIVE;
  FATFS* f = g_volumes[vol];
  if (!f) return FR_NOT_ENABLED;
  *fs = f;
  if (f->fs_type) {
    DSTATUS st = disk_status(f->pdrv);
    if (!(st & STA_NOINIT)) {
      if (write && (st & STA_PROTECT)) return FR_WRITE_PROTECTED;
      return FR_OK;
    }
  }
  return volume_mount(f, vol, write);
}

// A negative pt takes in every registered volume on the drive. With fs_type at 0 the next
// volume_find mounts afresh.
void volume_drop_drive(BYTE pdrv, int pt) {
  for (int v = 0; v < FF_VOLUMES; v++) {
    if (!g_volumes[v] || VolToPart[v].pd != pdrv || (pt >= 0 && VolToPart[v].pt != pt)) continue;
    locks_drop(g_volumes[v]);
    index_drop_volume(g_volumes[v]);
    g_volumes[v]->fs_type = 0;
  }
  cache_drop(pdrv);
}

void cache_forget(BYTE pdrv, LBA_t sect, UINT count) {
  for (CachedSector& c : g_cache) {
    // The order matters: with sect known to be no larger, the subtraction cannot wrap, and no sect
    // + count is formed that could overflow. For sect 100 and count 4, 103 goes and 104 stays.
    if (c.valid && c.pdrv == pdrv && c.sect >= sect && c.sect - sect < count) c.valid = false;
  }
}

FRESULT window_sync(FATFS* fs) {
  if (!fs->wflag) return FR_OK;
  if (disk_write(fs->pdrv, fs->win, fs->winsect, 1) != RES_OK) {
    // After a failed write the sector's content on the drive is in doubt, so the cached copy goes;
    // wflag stays set and the next sync tries again.
    cache_forget(fs->pdrv, fs->winsect, 1);
    return FR_DISK_ERR;
  }
  cache_put(fs->pdrv, fs->winsect, fs->win);
  fs->wflag = 0;
  // A sector of the first FAT is repeated in the others: with two FATs, fatbase 1 and fsize 250,
  // sector 5 goes to 255 as well.
  if (fs->winsect >= fs->fatbase && fs->winsect < fs->fatbase + fs->fsize) {
    for (BYTE i = 1; i < fs->n_fats; i++) {
      LBA_t copy = fs->winsect + static_cast<LBA_t>(i) * fs->fsize;
      cache_forget(fs->pdrv, copy, 1);
      if (disk_write(fs->pdrv, fs->win, copy, 1) != RES_OK) return FR_DISK_ERR;
    }
  }
  return FR_OK;
}

// Moves the one shared buffer, saving a changed sector first. Pointers into fs->win refer to other
// data after a move.
FRESULT window_move(FATFS* fs, LBA_t sect) {
  if (sect == fs->winsect) return FR_OK;
  TRY(window_sync(fs));
  if (const CachedSector* c = cache_find(fs->pdrv, sect)) {
    std::memcpy(fs->win, c->data, kSectorSize);
    fs->winsect = sect;
    return FR_OK;
  }
  if (disk_read(fs->pdrv, fs->win, sect, 1) != RES_OK) {
    // A failed read may have overwritten part of the buffer; without this a later move to the old
    // sector would accept it as loaded.
    fs->winsect = kNoSector;
    return FR_DISK_ERR;
  }
  cache_put(fs->pdrv, sect, fs->win);
  fs->winsect = sect;
  return FR_OK;
}

// For sectors about to be rewritten whole: skips the read and starts from zeros. If the window
// already holds the sector, unsaved changes in it are wiped as well.
FRESULT window_claim(FATFS* fs, LBA_t sect) {
  if (sect != fs->winsect) {
    TRY(window_sync(fs));
    fs->winsect = sect;
  }
  std::memset(fs->win, 0, sizeof fs->win);
  fs->wflag = 1;
  return FR_OK;
}

FRESULT fs_sync(FATFS* fs) {
  TRY(window_sync(fs));
  if (fs->fs_type == FS_FAT32 && fs->fsi_flag && fs->fsi_sect) {
    TRY(window_claim(fs, fs->fsi_sect));
    st32(fs->win + fsi::lead_sig, 0x41615252);
    st32(fs->win + fsi::struc_sig, 0x61417272);
    st32(fs->win + fsi::free_count, fs->free_clst);
    st32(fs->win + fsi::nxt_free, fs->last_clst);
    st32(fs->win + fsi::trail_sig, 0xAA550000);
    TRY(window_sync(fs));
    // Cleared after the write has succeeded, so that a failure leaves the update pending.
    fs->fsi_flag = 0;
  }
  return disk_ioctl(fs->pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}

FRESULT fat_get(FATFS* fs, DWORD clst, DWORD* val) {
  if (!cluster_valid(fs, clst)) return FR_INT_ERR;
  switch (fs->fs_type) {
    case FS_FAT12: {
      // An entry may straddle two sectors.
      DWORD bc = clst + clst / 2;
      TRY(window_move(fs, fs->fatbase + bc / kSectorSize));
      // Must be copied out before the second move. Cluster 341 starts at byte 341 + 170 = 511, so
      // its other byte is the first of the next sector.
      DWORD w = fs->win[bc % kSectorSize];
      bc++;
      TRY(window_move(fs, fs->fatbase + bc / kSectorSize));
      w |= static_cast<DWORD>(fs->win[bc % kSectorSize]) << 8;
      *val = clst & 1 ? w >> 4 : w & 0xFFF;
      return FR_OK;
    }
    case FS_FAT16:
      TRY(window_move(fs, fs->fatbase + clst / (kSectorSize / 2)));
      *val = ld16(fs->win + clst % (kSectorSize / 2) * 2);
      return FR_OK;
    case FS_EXFAT:
      TRY(window_move(fs, fs->fatbase + clst / (kSectorSize / 4)));
      *val = ld32(fs->win + clst % (kSectorSize / 4) * 4);
      return FR_OK;
    default:
      TRY(window_move(fs, fs->fatbase + clst / (kSectorSize / 4)));
      *val = ld32(fs->win + clst % (kSectorSize / 4) * 4) & 0x0FFFFFFF;
      return FR_OK;
  }
}

FRESULT fat_put(FATFS* fs, DWORD clst, DWORD val) {
  if (!cluster_valid(fs, clst)) return FR_INT_ERR;
  switch (fs->fs_type) {
    case FS_FAT12: {
      DWORD bc = clst + clst / 2;
      TRY(window_move(fs, fs->fatbase + bc / kSectorSize));
      // For 0xABC in odd cluster 5, byte 7 keeps its low half and takes 0xC as the high one, and
      // byte 8 becomes 0xAB. An even cluster puts 0xBC first, then 0xA in the next byte's low
      // half.
      BYTE* p = fs->win + bc % kSectorSize;
      *p = static_cast<BYTE>(clst & 1 ? (*p & 0x0F) | (val << 4) : val);
      // Must be set before the next move, which would otherwise drop this byte when the entry
      // straddles sectors.
      fs->wflag = 1;
      bc++;
      TRY(window_move(fs, fs->fatbase + bc / kSectorSize));
      p = fs->win + bc % kSectorSize;
      *p = static_cast<BYTE>(clst & 1 ? val >> 4 : (*p & 0xF0) | ((val >> 8) & 0x0F));
      fs->wflag = 1;
      return FR_OK;
    }
    case FS_FAT16:
      TRY(window_move(fs, fs->fatbase + clst / (kSectorSize / 2)));
      st16(fs->win + clst % (kSectorSize / 2) * 2, static_cast<WORD>(val));
      fs->wflag = 1;
      return FR_OK;
    case FS_EXFAT:
      TRY(window_move(fs, fs->fatbase + clst / (kSectorSize / 4)));
      st32(fs->win + clst % (kSectorSize / 4) * 4, val);
      fs->wflag = 1;
      return FR_OK;
    default: {
      TRY(window_move(fs, fs->fatbase + clst / (kSectorSize / 4)));
      BYTE* p = fs->win + clst % (kSectorSize / 4) * 4;
      st32(p, (ld32(p) & 0xF0000000) | (val & 0x0FFFFFFF));  // the top bits are reserved
      fs->wflag = 1;
      return FR_OK;
    }
  }
}

// The link value v of a chain: 0 at its end; a free, bad or out-of-range
// link is damage.
static FRESULT link_value(const FATFS* fs, DWORD v, DWORD* next) {
  // End marks come first because they lie outside the valid cluster numbers and would fail the
  // test below.
  if (v >= end_min(fs)) {
    *next = 0;
    return FR_OK;
  }
  if (!cluster_valid(fs, v)) return FR_INT_ERR;  // free, bad or past the end
  *next = v;
  return FR_OK;
}

FRESULT fat_next(FATFS* fs, DWORD clst, DWORD* next) {
  DWORD v = 0;
  TRY(fat_get(fs, clst, &v));
  return link_value(fs, v, next);
}

// Keeps one FAT sector in the file object, so following a chain leaves the volume's window where
// it is, except on FAT12.
FRESULT file_fat_next(FIL* fp, DWORD clst, DWORD* next) {
  FATFS* fs = fp->obj.fs;
  if (fs->fs_type == FS_FAT12) return fat_next(fs, clst, next);  // entries straddle sectors
  if (!cluster_valid(fs, clst)) return FR_INT_ERR;
  UINT width = fs->fs_type == FS_FAT16 ? 2 : 4;
  LBA_t sect = fs->fatbase + clst / (kSectorSize / width);
  const BYTE* buf = fs->win;  // the volume's window, when it has the sector, is the newest
  if (sect != fs->winsect) {
    if (sect != fp->fat_sect) {
      // Forgotten before the read, so a failure leaves no half-filled buffer that passes for this
      // or the earlier sector.
      fp->fat_sect = kNoSector;
      if (disk_read(fs->pdrv, fp->fat_win, sect, 1) != RES_OK) return FR_DISK_ERR;
      fp->fat_sect = sect;
    }
    buf = fp->fat_win;
  }
  const BYTE* p = buf + clst % (kSectorSize / width) * width;
  DWORD v = width == 2 ? ld16(p) : fs->fs_type == FS_EXFAT ? ld32(p) : ld32(p) & 0x0FFFFFFF;
  return link_value(fs, v, next);
}

FRESULT chain_length(FATFS* fs, DWORD sclust, DWORD* count) {
  *count = 0;
  for (DWORD c = sclust; c != 0;) {
    if (++*count > fs->n_fatent - 2) return FR_INT_ERR;  // longer than the volume: a loop
    TRY(fat_next(fs, c, &c));
  }
  return FR_OK;
}

// Takes one free cluster and links it after clst, or starts a chain when clst is 0. A full volume
// gives FR_OK with *added at 0, so callers must check both.
FRESULT chain_stretch(FATFS* fs, DWORD clst, DWORD* added) {
  *added = 0;
  // Continue after the chain's end (keeps files contiguous) or after the
  // last allocation.
  DWORD c = clst ? clst : fs->last_clst;
  // The loop steps before it looks, so 1 makes it begin at cluster 2.
  if (!cluster_valid(fs, c)) c = 1;
  for (DWORD scanned = 0; scanned < fs->n_fatent - 2; scanned++) {
    if (++c >= fs->n_fatent) c = 2;
    DWORD v = 0;
    TRY(fat_get(fs, c, &v));
    if (v != 0) continue;
    // Marked as an end before anything links to it: if the second write fails, a cluster is lost
    // but no chain runs into a free one.
    TRY(fat_put(fs, c, end_mark(fs)));
    if (clst) TRY(fat_put(fs, clst, c));
    fs->last_clst = c;
    if (fs->free_clst != kUnknown && fs->free_clst > 0) fs->free_clst--;
    fs->fsi_flag = 1;
    *added = c;
    return FR_OK;
  }
  fs->free_clst = 0;
  fs->fsi_flag = 1;
  return FR_OK;
}

FRESULT chain_remove(FATFS* fs, DWORD clst, DWORD prev) {
  index_drop_cluster(fs, clst);
  // Ends the kept part first, so it does not lead into clusters freed below even if the loop stops
  // on an error.
  if (prev) TRY(fat_put(fs, prev, end_mark(fs)));
  for (DWORD steps = 0; clst != 0; steps++) {
    if (steps >= fs->n_fatent - 2) return FR_INT_ERR;
    DWORD v = 0;
    TRY(fat_get(fs, clst, &v));
    if (v == 0) return FR_INT_ERR;  // a free cluster in a chain: cross-linked or looping
    TRY(fat_put(fs, clst, 0));
    if (fs->free_clst < fs->n_fatent - 2) fs->free_clst++;
    fs->fsi_flag = 1;
    if (v >= end_min(fs)) break;
    if (!cluster_valid(fs, v)) return FR_INT_ERR;
    clst = v;
  }
  return FR_OK;
}

// Saves the window, then uses it as the block of zeros written to each sector. These writes bypass
// cache_put, hence the cache_forget.
FRESULT cluster_zero(FATFS* fs, DWORD clst) {
  TRY(window_sync(fs));
  LBA_t sect = cluster_sector(fs, clst);
  std::memset(fs->win, 0, sizeof fs->win);
  fs->winsect = sect + fs->csize - 1;  // the window ends up holding the last one
  cache_forget(fs->pdrv, sect, fs->csize);
  for (WORD i = 0; i < fs->csize; i++) {
    if (disk_write(fs->pdrv, fs->win, sect + i, 1) != RES_OK) {
      fs->winsect = kNoSector;
      return FR_DISK_ERR;
    }
  }
  return FR_OK;
}

FRESULT object_validate(const FFOBJID* obj, FATFS** fs) {
  if (!obj || !obj->fs) return FR_INVALID_OBJECT;
  bool registered = false;
  for (FATFS* v : g_volumes) registered |= v == obj->fs;
  // Order matters: fs is read through only once it is known to be registered, as a dropped FATFS
  // may no longer exist. A different id means the volume was mounted again.
  if (!registered || !obj->fs->fs_type || obj->id != obj->fs->id) return FR_INVALID_OBJECT;
  if (disk_status(obj->fs->pdrv) & STA_NOINIT) return FR_NOT_READY;
  *fs = obj->fs;
  return FR_OK;
}

FRESULT lock_take(FATFS* fs, DWORD dir_sclust, DWORD index, bool write) {
  OpenLock* l = lock_find(fs, dir_sclust, index);
  if (l) {
    if (write || l->writer) return FR_LOCKED;
    l->readers++;
    return FR_OK;
  }
  l = lock_find(nullptr, 0, 0);
  if (!l) return FR_TOO_MANY_OPEN_FILES;
  *l = {fs, dir_sclust, index, static_cast<WORD>(write ? 0 : 1), write};
  return FR_OK;
}

void lock_release(FATFS* fs, DWORD dir_sclust, DWORD index, bool write) {
  OpenLock* l = lock_find(fs, dir_sclust, index);
  if (!l) return;
  if (write) {
    l->writer = false;
  } else if (l->readers > 0) {
    l->readers--;
  }
  // Back to zeros, which is what lock_take's search for a free slot looks for.
  if (!l->writer && l->readers == 0) *l = {};
}

bool lock_held(const FATFS* fs, DWORD dir_sclust, DWORD index) { return lock_find(fs, dir_sclust, index) != nullptr; }

}  // namespace fatfs

using namespace fatfs;

FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt) {
  int vol = volume_parse(&path);
  if (vol < 0) return FR_INVALID_DRIVE;
  if (FATFS* old = g_volumes[vol]) {
    // Whatever an earlier call left in the window reaches the card.
    if (old->fs_type && !(disk_status(old->pdrv) & STA_NOINIT)) (void)fs_sync(old);
    locks_drop(old);
    index_drop_volume(old);
    old->fs_type = 0;
  }
  exfat_forget(vol);
  g_volumes[vol] = fs;
  if (!fs) return FR_OK;
  index_drop_volume(fs);
  fs->fs_type = 0;
  fs->winsect = kNoSector;
  fs->wflag = 0;
  // On failure fs stays registered, and the next volume_find tries again; other opt values leave
  // the mount to it altogether.
  return opt == 1 ? volume_mount(fs, vol, false) : FR_OK;
}

FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
  FATFS* fs = nullptr;
  TRY(volume_find(&path, &fs, false));
  if (fs->free_clst > fs->n_fatent - 2 && is_exfat(fs)) TRY(exfat_count_free(fs));
  if (fs->free_clst > fs->n_fatent - 2) {
    DWORD n = 0;
    if (fs->fs_type == FS_FAT12) {
      for (DWORD c = 2; c < fs->n_fatent; c++) {
        DWORD v = 0;
        TRY(fat_get(fs, c, &v));
        n += v == 0;
      }
    } else {
      // Whole FAT sectors at a time; entries 0 and 1 are never free.
      UINT width = fs->fs_type == FS_FAT16 ? 2 : 4;
      DWORD per_sector = kSectorSize / width;
      for (DWORD c = 0; c < fs->n_fatent; c++) {
        // c runs in order, so one move at each sector's first entry is enough: for FAT16 at 0,
        // 256, 512 and so on.
        if (c % per_sector == 0) TRY(window_move(fs, fs->fatbase + c / per_sector));
        const BYTE* p = fs->win + c % per_sector * width;
        DWORD v = width == 2 ? ld16(p) : ld32(p) & 0x0FFFFFFF;
        n += c >= 2 && v == 0;
      }
    }
    fs->free_clst = n;
    fs->fsi_flag = 1;
  }
  if (nclst) *nclst = fs->free_clst;
  if (fatfs) *fatfs = fs;
  return FR_OK;
}
