// Making exFAT file systems: boot regions with their checksum, the FAT, the
// allocation bitmap, our up-case table and an empty root directory.
#include <algorithm>
#include <vector>

#include "fatfs_exfat_internal.h"

namespace fatfs {
namespace {

using namespace exfat;

// Lays out an empty exFAT volume on a range of sectors and writes it. exfat_mkfs first works out
// FAT offset, FAT length, heap offset and cluster count, each from the ones before. It then builds
// bitmap, up-case table and root directory in memory and places them in that order from cluster 2
// on. On disk the boot regions are zeroed first and the new boot sector is written last.
constexpr LBA_t kMinSectors = 0x1000;  // 2 MiB
constexpr UINT kBootRegion = 12;       // sectors: boot, 8 extended, OEM, reserved, checksum

LBA_t round_up(LBA_t v, LBA_t a) { return (v + a - 1) / a * a; }

DWORD default_csize(LBA_t size) {
  if (size < 0x80000) return 8;     // below 256 MiB: 4 KiB
  if (size < 0x4000000) return 64;  // below 32 GiB: 32 KiB
  return 256;                       // 128 KiB
}

// Rotates the sum right by one bit before adding each byte, so sectors must be fed in order. In
// sector 0 the volume flags and the percentage in use are left out: they change while the volume
// is in use, and the checksum must still hold.
DWORD boot_sum(const BYTE* sect, UINT index, DWORD sum) {
  for (UINT i = 0; i < kSectorSize; i++) {
    if (index == 0 && (i == xbpb::vol_flags || i == xbpb::vol_flags + 1 || i == xbpb::pct_in_use)) continue;
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + sect[i];
  }
  return sum;
}

FRESULT put(BYTE pdrv, const BYTE* buf, LBA_t sect, UINT count) {
  cache_forget(pdrv, sect, count);
  return disk_write(pdrv, buf, sect, count) == RES_OK ? FR_OK : FR_DISK_ERR;
}

// Writes data, padded with zeros, over count sectors from sect.
FRESULT put_padded(BYTE pdrv, const std::vector<BYTE>& data, LBA_t sect, LBA_t count) {
  std::vector<BYTE> buf(64 * kSectorSize);
  for (LBA_t done = 0; done < count;) {
    UINT n = static_cast<UINT>(std::min<LBA_t>(count - done, 64));
    // Cleared each round, so the last piece of data is not followed by bytes of the piece before
    // it. Empty data simply zeroes the sectors.
    std::fill(buf.begin(), buf.end(), 0);
    size_t from = static_cast<size_t>(done * kSectorSize);
    if (from < data.size()) {
      std::copy(data.begin() + static_cast<std::ptrdiff_t>(from),
                data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), from + n * kSectorSize)), buf.begin());
    }
    TRY(put(pdrv, buf.data(), sect + done, n));
    done += n;
  }
  return FR_OK;
}

}  // namespace

FRESULT exfat_mkfs(BYTE pdrv, LBA_t base, LBA_t size, DWORD csize, DWORD align) {
  if (csize == 0) csize = default_csize(size);
  if (size < kMinSectors || csize > 32768) return FR_MKFS_ABORTED;
  align = std::max<DWORD>(align, 1);
  // Offsets are aligned on the drive, not in the volume.
  LBA_t fat_off = round_up(base + kBootRegion * 2, align) - base;
  // The estimate leaves no room for the FAT itself, so it is never below the final count and the
  // FAT cannot come out too short. With base and align 2048, size 204800 and csize 8: fat_off
  // 2048, est 25344, fat_len 199, heap_off 4096, count 25088. The min keeps the subtraction from
  // wrapping when fat_off lies past the end.
  LBA_t est = (size - std::min(size, fat_off)) / csize;
  LBA_t fat_len = round_up((est + 2) * 4, kSectorSize) / kSectorSize;
  LBA_t heap_off = round_up(base + fat_off + fat_len, std::max<LBA_t>(align, csize)) - base;
  if (heap_off >= size) return FR_MKFS_ABORTED;
  LBA_t count = (size - heap_off) / csize;
  if (count < 8 || count > 0x0FFFFFF5) return FR_MKFS_ABORTED;
  DWORD cbytes = csize * kSectorSize;

  // The system objects at the start of the heap: bitmap, up-case table, root.
  std::vector<BYTE> bitmap((count + 7) / 8, 0);
  std::vector<BYTE> table;
  upcase_table_make(&table);
  DWORD bm_clusters = static_cast<DWORD>((bitmap.size() + cbytes - 1) / cbytes);
  DWORD up_clusters = static_cast<DWORD>((table.size() + cbytes - 1) / cbytes);
  DWORD up_first = 2 + bm_clusters;
  DWORD root = up_first + up_clusters;
  DWORD used = bm_clusters + up_clusters + 1;
  if (used >= count) return FR_MKFS_ABORTED;
  // Cluster 2 is bit 0, so three used clusters give 0x07 in the first byte.
  for (DWORD i = 0; i < used; i++) bitmap[i / 8] = static_cast<BYTE>(bitmap[i / 8] | 1u << (i % 8));

  // FAT: the media entry, then one chain per system object.
  std::vector<BYTE> fat((used + 2) * 4);
  st32(fat.data(), 0xFFFFFFF8);
  st32(fat.data() + 4, 0xFFFFFFFF);
  auto chain = [&](DWORD first, DWORD n) {
    // chain(2, 3) puts 3, 4 and the end mark into entries 2, 3 and 4.
    for (DWORD i = 0; i < n; i++) st32(fat.data() + (first + i) * 4, i + 1 < n ? first + i + 1 : 0xFFFFFFFF);
  };
  chain(2, bm_clusters);
  chain(up_first, up_clusters);
  chain(root, 1);

  std::vector<BYTE> dir(kSectorSize, 0);
  BYTE* e = dir.data();
  e[xent::type] = kTypeBitmap;
  st32(e + xent::first_clus, 2);
  st64(e + xent::data_len, bitmap.size());
  e += kEntrySize;
  e[xent::type] = kTypeUpcase;
  st32(e + xent::up_sum, upcase_table_sum(table.data(), table.size(), 0));
  st32(e + xent::first_clus, up_first);
  st64(e + xent::data_len, table.size());

  // Everything but the boot regions first, so a format cut short does not
  // leave a volume that looks valid.
  TRY(put_padded(pdrv, {}, base, kBootRegion * 2));
  TRY(put_padded(pdrv, fat, base + fat_off, fat_len));
  TRY(put_padded(pdrv, bitmap, base + heap_off, LBA_t{bm_clusters} * csize));
  TRY(put_padded(pdrv, table, base + heap_off + LBA_t{up_first - 2} * csize, LBA_t{up_clusters} * csize));
  TRY(put_padded(pdrv, dir, base + heap_off + LBA_t{root - 2} * csize, csize));

  std::vector<BYTE> region(kBootRegion * kSectorSize, 0);
  BYTE* b = region.data();
  // A short x86 jump: 0x76 bytes past the two-byte instruction is offset 120, where the boot code
  // starts.
  b[0] = 0xEB;
  b[1] = 0x76;
  b[2] = 0x90;
  std::memcpy(b + 3, "EXFAT   ", 8);
  st64(b + xbpb::part_offset, base);
  st64(b + xbpb::vol_length, size);
  st32(b + xbpb::fat_offset, static_cast<DWORD>(fat_off));
  st32(b + xbpb::fat_length, static_cast<DWORD>(fat_len));
  st32(b + xbpb::heap_offset, static_cast<DWORD>(heap_off));
  st32(b + xbpb::clus_count, static_cast<DWORD>(count));
  st32(b + xbpb::root_clus, root);
  st32(b + xbpb::vol_serial, get_fattime() + static_cast<DWORD>(base));
  st16(b + xbpb::fs_rev, 0x0100);
  b[xbpb::bps_shift] = 9;
  BYTE shift = 0;
  while ((1u << shift) < csize) shift++;
  b[xbpb::spc_shift] = shift;
  b[xbpb::num_fats] = 1;
  b[xbpb::drive_sel] = 0x80;
  std::memset(b + 120, 0xF4, 390);  // boot code: halt
  st16(b + bpb::signature, 0xAA55);
  for (UINT s = 1; s <= 8; s++) st32(region.data() + s * kSectorSize + kSectorSize - 4, 0xAA550000);
  DWORD sum = 0;
  // Covers the 11 sectors before the checksum sector, so every field must be set by now; the last
  // sector then repeats the sum 128 times.
  for (UINT s = 0; s < kBootRegion - 1; s++) sum = boot_sum(region.data() + s * kSectorSize, s, sum);
  for (UINT i = 0; i < kSectorSize; i += 4) st32(region.data() + (kBootRegion - 1) * kSectorSize + i, sum);
  // The backup goes first, then sectors 1 to 11, and the boot sector last, so the volume is not
  // recognised before the rest is in place.
  TRY(put(pdrv, region.data(), base + kBootRegion, kBootRegion));
  TRY(put(pdrv, region.data() + kSectorSize, base + 1, kBootRegion - 1));
  return put(pdrv, region.data(), base, 1);
}

}  // namespace fatfs
