// Making file systems (f_mkfs) and partition tables (f_fdisk).
#include <algorithm>
#include <vector>

#include "fatfs_internal.h"

namespace fatfs {
namespace {

constexpr LBA_t kPartitionAlign = 2048;  // 1 MiB
// A volume's type follows from its cluster count alone: 4084 clusters is still FAT12, 4085 is
// FAT16, and 65525 is the first FAT32 count. A layout on the wrong side of a limit would be read
// with the wrong FAT entry width.
constexpr DWORD kMaxFat12 = 4084;        // cluster counts that decide the type
constexpr DWORD kMaxFat16 = 65524;
constexpr DWORD kMaxFat32 = 0x0FFFFFF5;

struct Layout {
  BYTE type;
  DWORD csize;   // sectors per cluster
  DWORD rsvd;    // reserved sectors, padded so the data area is aligned
  DWORD fatsz;   // sectors per FAT
  DWORD n_root;  // root entries (FAT12/16)
  // Data clusters; 0 means the system area left no room for any.
  DWORD nclst;
  DWORD sys;  // sectors before the data area
};

// Cluster size by volume size (sectors), picked so the cluster count suits
// the type; the caller halves or doubles it when the count still misses.
DWORD default_csize(BYTE type, LBA_t size) {
  struct Step {
    LBA_t up_to;
    DWORD csize;
  };
  static constexpr Step kFat16[] = {{0x10000, 2},   {0x40000, 4},   {0x80000, 8},    {0x100000, 16},
                                    {0x200000, 32}, {0x400000, 64}, {~LBA_t{0}, 128}};
  static constexpr Step kFat32[] = {{0x80000, 2},    {0x100000, 4},   {0x1000000, 8},
                                    {0x2000000, 16}, {0x4000000, 32}, {~LBA_t{0}, 64}};
  // The last row holds the largest LBA_t, so the search always stops inside the table. A FAT16
  // volume of 0x30000 sectors passes the first row and gets 4 sectors per cluster, about 49,000
  // clusters.
  const Step* steps = type == FS_FAT32 ? kFat32 : kFat16;
  while (size > steps->up_to) steps++;
  return steps->csize;
}

// Lays out one volume for a given type and cluster size without judging the resulting count;
// layout_choose does that. align must not be zero, and n_root must be a multiple of the entries
// per sector, or the division below loses part of the root directory. f_mkfs ensures both.
Layout layout_make(BYTE type, DWORD total, DWORD csize, DWORD n_fats, DWORD n_root, DWORD align, LBA_t base) {
  Layout l{type, csize, type == FS_FAT32 ? 32U : 1U, 0, type == FS_FAT32 ? 0 : n_root, 0, 0};
  // The FAT is sized for every sector being a cluster: a little too big at worst.
  LBA_t entries = total / csize + 2;
  // FAT12 packs two entries into three bytes, so an odd number of entries is rounded up to a whole
  // byte. The 2 added above covers entries 0 and 1, which belong to no cluster.
  LBA_t bytes = type == FS_FAT12 ? (entries * 3 + 1) / 2 : entries * (type == FS_FAT16 ? 2 : 4);
  l.fatsz = static_cast<DWORD>((bytes + kSectorSize - 1) / kSectorSize);
  LBA_t sys = l.rsvd + static_cast<LBA_t>(n_fats) * l.fatsz + l.n_root / kEntriesPerSector;
  // Pads until base + sys is a multiple of align, counted from the start of the drive and not of
  // the volume. With base 2048, sys 290 and align 8 the sum is 2338, which leaves 2, so pad is 6.
  // The pad stays below align, at most 32767 here, so rsvd still fits its 16-bit boot sector
  // field.
  LBA_t pad = (align - (base + sys) % align) % align;
  l.rsvd += static_cast<DWORD>(pad);
  sys += pad;
  if (sys >= total) return l;  // nclst stays 0
  l.sys = static_cast<DWORD>(sys);
  l.nclst = static_cast<DWORD>((total - sys) / csize);
  return l;
}

// Chooses type and geometry: FAT32 for large volumes when allowed, else
// FAT16 or, with few clusters, FAT12.
FRESULT layout_choose(BYTE fmt, DWORD total, DWORD au, DWORD n_fats, DWORD n_root, DWORD align, LBA_t base,
                      Layout* out) {
  // With both families allowed, FAT32 is tried first from 0x40000 sectors (128 MiB) up; with only
  // one allowed, the size does not matter.
  bool fat32 = (fmt & FM_FAT32) && (!(fmt & FM_FAT) || total >= 0x40000);
  bool tried32 = false;
  bool tried16 = false;
  // A cluster size given by the caller is never changed below; only a default one is doubled or
  // halved.
  DWORD csize = au ? au : default_csize(fat32 ? FS_FAT32 : FS_FAT16, total);
  // Each round either settles the layout, adjusts csize or switches the type. The tried flags stop
  // the types from handing the volume back and forth, and the round limit ends any remaining swing
  // between halving and doubling.
  for (int round = 0; round < 32; round++) {
    if (fat32) {
      tried32 = true;
      Layout l = layout_make(FS_FAT32, total, csize, n_fats, 0, align, base);
      if (l.nclst > kMaxFat32 && !au && csize < 128) {
        csize *= 2;
      } else if (l.nclst <= kMaxFat16 && !au && csize > 1) {
        // Smaller clusters raise the count. With FAT32 alone allowed, one FAT and align 1, 100000
        // sectors start at csize 2 with under 50000 clusters, too few; at csize 1 the FAT takes
        // 782 sectors, sys is 814 and 99186 clusters remain, which is accepted.
        csize /= 2;
      } else if (l.nclst <= kMaxFat16 && (fmt & FM_FAT) && !tried16) {
        fat32 = false;
        csize = au ? au : default_csize(FS_FAT16, total);
      } else if (l.nclst > kMaxFat16 && l.nclst <= kMaxFat32) {
        *out = l;
        return FR_OK;
      } else {
        return FR_MKFS_ABORTED;
      }
      continue;
    }
    tried16 = true;
    Layout l16 = layout_make(FS_FAT16, total, csize, n_fats, n_root, align, base);
    if (l16.nclst > kMaxFat16) {
      if (!au && csize < 128) {
        // Too many clusters for FAT16: larger ones lower the count, up to 128 sectors, the largest
        // power of two the boot sector's one-byte field can hold.
        csize *= 2;
      } else if ((fmt & FM_FAT32) && !tried32) {
        fat32 = true;
        csize = au ? au : default_csize(FS_FAT32, total);
      } else {
        return FR_MKFS_ABORTED;
      }
      continue;
    }
    if (l16.nclst > kMaxFat12) {
      *out = l16;
      return FR_OK;
    }
    Layout l12 = layout_make(FS_FAT12, total, csize, n_fats, n_root, align, base);
    // The smaller FAT12 table may free enough sectors to push the count into
    // FAT16 range; the FAT16-sized table then keeps the count a FAT12 one.
    if (l12.nclst > kMaxFat12) {
      l12 = l16;
      l12.type = FS_FAT12;
    }
    if (l12.nclst < 1) return FR_MKFS_ABORTED;
    *out = l12;
    return FR_OK;
  }
  return FR_MKFS_ABORTED;
}

// The write bypasses the sector cache, so the cache must drop its copies of these sectors or later
// reads could return the old contents.
FRESULT write_sectors(BYTE pdrv, const BYTE* buf, LBA_t sect, UINT count) {
  cache_forget(pdrv, sect, count);
  return disk_write(pdrv, buf, sect, count) == RES_OK ? FR_OK : FR_DISK_ERR;
}

FRESULT zero_sectors(BYTE pdrv, LBA_t sect, LBA_t count) {
  constexpr UINT kBatch = 64;
  std::vector<BYTE> zeros(kBatch * kSectorSize, 0);
  while (count > 0) {
    // Works in batches to bound the buffer: 150 sectors go out as 64, 64 and 22. A count of 0
    // writes nothing.
    UINT n = static_cast<UINT>(std::min<LBA_t>(count, kBatch));
    TRY(write_sectors(pdrv, zeros.data(), sect, n));
    sect += n;
    count -= n;
  }
  return FR_OK;
}

void boot_sector_make(BYTE* b, const Layout& l, DWORD total, DWORD n_fats, LBA_t base, DWORD vsn) {
  std::memset(b, 0, kSectorSize);
  bool fat32 = l.type == FS_FAT32;
  b[0] = 0xEB;
  // The jump lands just past the parameter block, at 2 + 0x58 = 0x5A on FAT32 and 2 + 0x3C = 0x3E
  // otherwise.
  b[1] = fat32 ? 0x58 : 0x3C;
  b[2] = 0x90;
  std::memcpy(b + bpb::oem, "MSDOS5.0", 8);
  st16(b + bpb::bytes_per_sec, kSectorSize);
  b[bpb::sec_per_clus] = static_cast<BYTE>(l.csize);
  st16(b + bpb::rsvd_secs, static_cast<WORD>(l.rsvd));
  b[bpb::num_fats] = static_cast<BYTE>(n_fats);
  st16(b + bpb::root_ents, static_cast<WORD>(l.n_root));
  // Just one of the two total fields is filled; the other stays zero from the memset, which tells
  // readers to use its partner. FAT32 always uses the 32-bit field.
  if (!fat32 && total < 0x10000) {
    st16(b + bpb::tot_sec16, static_cast<WORD>(total));
  } else {
    st32(b + bpb::tot_sec32, total);
  }
  b[bpb::media] = 0xF8;
  st16(b + bpb::sec_per_trk, 63);
  st16(b + bpb::num_heads, 255);
  st32(b + bpb::hidd_sec, static_cast<DWORD>(base));
  if (fat32) {
    st32(b + bpb::fat_sz32, l.fatsz);
    // These three numbers must agree with what f_mkfs writes: the root's end mark in FAT entry 2,
    // the info sector at base + 1 and the backup boot sector at base + 6.
    st32(b + bpb::root_clus, 2);
    st16(b + bpb::fs_info, 1);
    st16(b + bpb::bk_boot, 6);
    b[bpb::drv_num32] = 0x80;
    b[bpb::boot_sig32] = 0x29;
    st32(b + bpb::vol_id32, vsn);
    std::memcpy(b + bpb::vol_lab32, "NO NAME    ", 11);
    std::memcpy(b + bpb::fil_sys_type32, "FAT32   ", 8);
  } else {
    st16(b + bpb::fat_sz16, static_cast<WORD>(l.fatsz));
    b[bpb::drv_num] = 0x80;
    b[bpb::boot_sig] = 0x29;
    st32(b + bpb::vol_id, vsn);
    std::memcpy(b + bpb::vol_lab, "NO NAME    ", 11);
    std::memcpy(b + bpb::fil_sys_type, l.type == FS_FAT12 ? "FAT12   " : "FAT16   ", 8);
  }
  st16(b + bpb::signature, 0xAA55);
}

// The partition's type follows the format.
FRESULT partition_set_type(BYTE pdrv, BYTE pt, BYTE type) {
  BYTE buf[kSectorSize];
  // The whole sector is read and written back so that the boot code and the other entries survive.
  // pt counts from 1, so partition 2 is entry 1 of the table.
  if (disk_read(pdrv, buf, 0, 1) != RES_OK) return FR_DISK_ERR;
  buf[kMbrTable + (pt - 1) * kMbrEntrySize + 4] = type;
  return write_sectors(pdrv, buf, 0, 1);
}

FRESULT drive_start(BYTE pdrv) {
  DSTATUS st = disk_initialize(pdrv);
  if (st & (STA_NOINIT | STA_NODISK)) return FR_NOT_READY;
  if (st & STA_PROTECT) return FR_WRITE_PROTECTED;
  WORD ss = 0;
  if (disk_ioctl(pdrv, GET_SECTOR_SIZE, &ss) != RES_OK || ss != kSectorSize) return FR_DISK_ERR;
  return FR_OK;
}

}  // namespace
}  // namespace fatfs

using namespace fatfs;

FRESULT f_mkfs(const TCHAR* path, const MKFS_PARM* opt, void* /*work*/, UINT /*len*/) {
  int vol = volume_parse(&path);
  if (vol < 0) return FR_INVALID_DRIVE;
  MKFS_PARM parm = opt ? *opt : MKFS_PARM{};
  BYTE fmt = parm.fmt ? parm.fmt : FM_ANY;
  DWORD n_fats = parm.n_fat ? parm.n_fat : 1;
  // Rounded up to fill whole sectors: at 16 entries per sector, 100 becomes 112.
  DWORD n_root = parm.n_root ? (parm.n_root + kEntriesPerSector - 1) / kEntriesPerSector * kEntriesPerSector : 512;
  DWORD au = parm.au_size / kSectorSize;
  bool fat_allowed = (fmt & (FM_FAT | FM_FAT32)) != 0;
  // A cluster size must be a whole number of sectors and a power of two. More than 128 sectors
  // passes only when exFAT is allowed, and then forces exFAT below.
  if ((fmt & ~FM_ANY) || n_fats > 2 || n_root > 32768 ||
      (parm.au_size && (parm.au_size % kSectorSize || au > 32768 || (au & (au - 1)))) ||
      (!(fmt & FM_EXFAT) && au > 128)) {
    return FR_INVALID_PARAMETER;
  }
  BYTE pdrv = VolToPart[vol].pd;
  BYTE pt = VolToPart[vol].pt;
  // Any mounted state would describe the old contents, so it is dropped before the drive is
  // touched.
  volume_drop_drive(pdrv, pt);
  TRY(drive_start(pdrv));
  DWORD align = parm.align;
  if (align == 0 && disk_ioctl(pdrv, GET_BLOCK_SIZE, &align) != RES_OK) align = 1;
  // An unusable alignment falls back to 1, which means no padding, instead of failing the format.
  if (align == 0 || align > 32768 || (align & (align - 1))) align = 1;

  BYTE buf[kSectorSize];
  LBA_t drive_sectors = 0;
  if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &drive_sectors) != RES_OK) return FR_DISK_ERR;
  LBA_t base = 0;
  LBA_t size = drive_sectors;
  if (pt != 0) {
    if (pt > 4) return FR_MKFS_ABORTED;
    if (disk_read(pdrv, buf, 0, 1) != RES_OK) return FR_DISK_ERR;
    const BYTE* e = buf + kMbrTable + (pt - 1) * kMbrEntrySize;
    base = ld32(e + 8);
    size = ld32(e + 12);
    // The partition must already exist, have a type and lie wholly within the drive, or the format
    // would write outside it.
    if (ld16(buf + bpb::signature) != 0xAA55 || e[4] == 0 || base == 0 || size == 0 || base + size > drive_sectors) {
      return FR_MKFS_ABORTED;
    }
  }
  DWORD total = static_cast<DWORD>(std::min<LBA_t>(size, 0xFFFFFFFF));
  // exFAT is used when nothing else is allowed, from 0x4000000 sectors (32 GiB) up, or for
  // clusters too large for FAT. It gets the full size, not the total cut to 32 bits.
  if ((fmt & FM_EXFAT) && (!fat_allowed || size >= 0x4000000 || au > 128)) {
    TRY(exfat_mkfs(pdrv, base, size, au, align));
    if (pt != 0) TRY(partition_set_type(pdrv, pt, 0x07));
    return disk_ioctl(pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
  }
  Layout l{};
  TRY(layout_choose(fmt, total, au, n_fats, n_root, align, base, &l));

  // Everything but the boot sector first, so a format cut short does not
  // leave a volume that looks valid.
  bool fat32 = l.type == FS_FAT32;
  // Clears the rest of the reserved area, the FATs and the FAT12/16 root directory; on FAT32 it
  // also clears cluster 2, as the root directory must begin with a zero entry to read as empty.
  TRY(zero_sectors(pdrv, base + 1, l.sys - 1 + (fat32 ? l.csize : 0)));
  std::memset(buf, 0, sizeof buf);
  // Entries 0 and 1 are reserved, and the first byte repeats the media byte of the boot sector.
  static const BYTE kFat12Head[] = {0xF8, 0xFF, 0xFF};
  static const BYTE kFat16Head[] = {0xF8, 0xFF, 0xFF, 0xFF};
  static const BYTE kFat32Head[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
  if (l.type == FS_FAT12) std::memcpy(buf, kFat12Head, sizeof kFat12Head);
  if (l.type == FS_FAT16) std::memcpy(buf, kFat16Head, sizeof kFat16Head);
  if (fat32) std::memcpy(buf, kFat32Head, sizeof kFat32Head);  // cluster 2 is the root
  // Only the first sector of each FAT differs from zero, so the cleared remainder needs no second
  // write.
  for (DWORD i = 0; i < n_fats; i++) TRY(write_sectors(pdrv, buf, base + l.rsvd + i * l.fatsz, 1));

  DWORD vsn = get_fattime() + static_cast<DWORD>(base);
  if (fat32) {
    std::memset(buf, 0, sizeof buf);
    st32(buf + fsi::lead_sig, 0x41615252);
    st32(buf + fsi::struc_sig, 0x61417272);
    // One cluster, the root directory's, is already in use.
    st32(buf + fsi::free_count, l.nclst - 1);
    st32(buf + fsi::nxt_free, 2);
    st32(buf + fsi::trail_sig, 0xAA550000);
    TRY(write_sectors(pdrv, buf, base + 1, 1));
    TRY(write_sectors(pdrv, buf, base + 7, 1));
    boot_sector_make(buf, l, total, n_fats, base, vsn);
    TRY(write_sectors(pdrv, buf, base + 6, 1));
  }
  // Built for all types here, since on FAT12/16 buf still holds the start of the FAT.
  boot_sector_make(buf, l, total, n_fats, base, vsn);
  TRY(write_sectors(pdrv, buf, base, 1));

  if (pt != 0) {
    TRY(partition_set_type(pdrv, pt,
                           l.type == FS_FAT12   ? 0x01
                           : l.type == FS_FAT16 ? (total < 0x10000 ? 0x04 : 0x06)
                                                : 0x0C));
  }
  return disk_ioctl(pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}

// ptbl lists partition sizes in sectors and ends at a zero or after four entries. The table is
// built in memory, so a bad list fails before anything is written.
FRESULT f_fdisk(BYTE pdrv, const LBA_t ptbl[], void* /*work*/) {
  if (!ptbl || ptbl[0] == 0) return FR_INVALID_PARAMETER;
  TRY(drive_start(pdrv));
  LBA_t n = 0;
  if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &n) != RES_OK) return FR_DISK_ERR;
  n = std::min<LBA_t>(n, 0xFFFFFFFF);  // what a partition table can address
  BYTE mbr[kSectorSize] = {};
  LBA_t start = kPartitionAlign;
  for (UINT i = 0; i < 4 && ptbl[i] != 0; i++) {
    if (start >= n) return FR_INVALID_PARAMETER;
    // A size beyond the end of the drive is cut to what is left, so an oversized last entry takes
    // the remainder.
    LBA_t size = std::min(ptbl[i], n - start);
    BYTE* e = mbr + kMbrTable + i * kMbrEntrySize;
    // CHS fields marked as not used: LBA only.
    e[1] = e[5] = 0xFE;
    e[2] = e[3] = e[6] = e[7] = 0xFF;
    e[4] = 0x0C;  // set to the real type by f_mkfs
    st32(e + 8, static_cast<DWORD>(start));
    st32(e + 12, static_cast<DWORD>(size));
    // Rounds up to the next 1 MiB boundary: a partition of 3000 sectors at 2048 ends at 5048, so
    // the next starts at 6144.
    start = (start + size + kPartitionAlign - 1) / kPartitionAlign * kPartitionAlign;
  }
  st32(mbr + 440, get_fattime());  // disk signature
  st16(mbr + bpb::signature, 0xAA55);
  volume_drop_drive(pdrv, -1);
  TRY(write_sectors(pdrv, mbr, 0, 1));
  return disk_ioctl(pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}
