// exFAT volumes: the boot sector, the up-case table, the allocation bitmap
// and the cluster runs and chains of files and directories.
#include <algorithm>
#include <vector>

#include "fatfs_exfat_internal.h"

namespace fatfs::exfat {
namespace {

// Mounts exFAT volumes and manages their clusters and up-casing. exfat_layout checks the boot
// sector in fs->win, fills the FATFS and scans the root for the bitmap and the up-case table, on
// which the cluster and name functions then rely. An object is either a run, recorded by bitmap
// bits alone, or a chain, which has FAT links too; growing can turn a run into a chain. Bitmap and
// table are read through the one window fs->win, so its contents hold only until the next move. A
// full volume shows as cluster 0 with FR_OK.
constexpr DWORD kMaxClusters = 0x0FFFFFF5;  // keeps every cluster number below the FAT end marks
constexpr DWORD kMaxUpcasePairs = 8192;     // a real table has about 1,200
constexpr DWORD kMaxUpcaseBytes = 0x30000;

// Letters that have an upper case of one UTF-16 unit: count letters from
// first, step apart, each moved by delta.
struct CaseRange {
  char16_t first;
  WORD count;
  int delta;
  BYTE step;
};
// Must be sorted by first: builtin_upcase stops at the first range that starts above the
// character.
constexpr CaseRange kCaseRanges[] = {
#include "fatfs_exfat_upcase.inc"
};

// The non-identity mappings of each volume's table, (from << 16 | to), sorted.
struct UpcaseMap {
  const FATFS* fs = nullptr;
  std::vector<DWORD> pairs;
};
// Slots are found by their FATFS pointer; without a match, upcase falls back on the built-in
// ranges.
UpcaseMap g_upcase[FF_VOLUMES];

const UpcaseMap* upcase_of(const FATFS* fs) {
  for (const UpcaseMap& m : g_upcase) {
    if (m.fs == fs) return &m;
  }
  return nullptr;
}

char16_t builtin_upcase(char32_t c) {
  for (const CaseRange& r : kCaseRanges) {
    if (c < r.first) break;
    DWORD off = static_cast<DWORD>(c - r.first);
    // With first 0x0101, step 2 and delta -1, 0x0103 has off 2 and becomes 0x0102, while 0x0102
    // itself fails the step test and goes on to the next range.
    if (off % r.step == 0 && off / r.step < r.count) return static_cast<char16_t>(static_cast<int>(c) + r.delta);
  }
  return static_cast<char16_t>(c);
}

// Cluster 5000 is bit 4998, as numbering starts at 2: byte 624 of the bitmap, so its second
// sector, offset 112, mask 0x40.
bool bit_locate(FATFS* fs, DWORD clst, LBA_t* sect, UINT* ofs, BYTE* mask) {
  if (!cluster_valid(fs, clst)) return false;
  DWORD bit = clst - 2;
  *sect = fs->bitbase + bit / 8 / kSectorSize;
  *ofs = bit / 8 % kSectorSize;
  *mask = static_cast<BYTE>(1u << (bit % 8));
  return true;
}

FRESULT bit_put(FATFS* fs, DWORD clst, bool set) {
  LBA_t sect = 0;
  UINT ofs = 0;
  BYTE mask = 0;
  if (!bit_locate(fs, clst, &sect, &ofs, &mask)) return FR_INT_ERR;
  TRY(window_move(fs, sect));
  bool was = (fs->win[ofs] & mask) != 0;
  // A bit already in the wanted state must not move the free count.
  if (was == set) return FR_OK;
  fs->win[ofs] = static_cast<BYTE>(set ? fs->win[ofs] | mask : fs->win[ofs] & ~mask);
  fs->wflag = 1;
  if (fs->free_clst <= fs->n_fatent - 2) {
    if (set && fs->free_clst > 0) fs->free_clst--;
    if (!set && fs->free_clst < fs->n_fatent - 2) fs->free_clst++;
  }
  return FR_OK;
}

// Loads and checks the up-case table of the entry e into the volume's map.
FRESULT upcase_load(FATFS* fs, int vol, const BYTE* e) {
  DWORD first = ld32(e + xent::first_clus);
  uint64_t len = ld64(e + xent::data_len);
  DWORD want_sum = ld32(e + xent::up_sum);
  // The table is read as one run of sectors from first, so its whole length has to fit before the
  // end of the volume.
  if (len < 2 || len > kMaxUpcaseBytes || !cluster_valid(fs, first) || clusters_for(fs, len) > fs->n_fatent - first) {
    return FR_NO_FILESYSTEM;
  }
  UpcaseMap& map = g_upcase[vol];
  // Unbound until the checksum has matched, so a failed load never leaves a partial map in use.
  map.fs = nullptr;
  map.pairs.clear();
  DWORD sum = 0;
  DWORD next = 0;     // character the next unit maps
  bool skip = false;  // the unit after 0xFFFF is a run length
  BYTE prev = 0;
  for (uint64_t i = 0; i < len; i++) {
    if (i % kSectorSize == 0) TRY(window_move(fs, cluster_sector(fs, first) + i / kSectorSize));
    BYTE b = fs->win[i % kSectorSize];
    sum = upcase_table_sum(&b, 1, sum);
    if (i % 2 == 0) {
      prev = b;
      continue;
    }
    char16_t u = static_cast<char16_t>(prev | b << 8);
    // Once U+FFFF is mapped, further units count only towards the checksum.
    if (next > 0xFFFF) continue;
    if (skip) {
      // The units 0xFFFF 0x0061 stand for 97 characters that map to themselves and take next from
      // 0 to 0x61.
      next += u;
      skip = false;
    } else if (u == 0xFFFF && i + 2 < len) {
      skip = true;
    } else {
      if (u != next) {
        if (map.pairs.size() >= kMaxUpcasePairs) return FR_NO_FILESYSTEM;
        // next only rises, so the pairs come out sorted, as the binary search in upcase needs.
        // 0x61 to 0x41 is stored as 0x00610041.
        map.pairs.push_back(next << 16 | u);
      }
      next++;
    }
  }
  if (sum != want_sum) {
    map.pairs.clear();
    return FR_NO_FILESYSTEM;
  }
  map.fs = fs;
  return FR_OK;
}

// Reads the system entries of the root: the bitmap and the up-case table.
FRESULT root_system_entries(FATFS* fs, int vol) {
  DIR d{};
  xdir_root(&d, fs);
  TRY(xdir_seek(&d, 0));
  bool bitmap = false;
  bool upcase_found = false;
  for (;;) {
    BYTE* e = nullptr;
    TRY(dir_load(&d, &e));
    BYTE type = e[xent::type];
    if (type == kTypeEnd) break;
    if (type == kTypeBitmap && !bitmap) {
      DWORD first = ld32(e + xent::first_clus);
      uint64_t len = ld64(e + xent::data_len);
      DWORD clusters = fs->n_fatent - 2;
      // The bitmap needs a bit for each cluster and is later addressed as one run from bitbase.
      if ((e[xent::flags] & 1) || !cluster_valid(fs, first) || len < (clusters + 7) / 8 ||
          clusters_for(fs, len) > fs->n_fatent - first) {
        return FR_NO_FILESYSTEM;
      }
      fs->bitbase = cluster_sector(fs, first);
      bitmap = true;
    } else if (type == kTypeUpcase && !upcase_found) {
      BYTE copy[kEntrySize];
      std::memcpy(copy, e, sizeof copy);
      TRY(upcase_load(fs, vol, copy));
      upcase_found = true;
    }
    if (bitmap && upcase_found) return FR_OK;
    FRESULT res = xdir_next(&d, false);
    if (res == FR_NO_FILE) break;
    TRY(res);
  }
  return FR_NO_FILESYSTEM;
}

}  // namespace

char16_t upcase(const FATFS* fs, char16_t c) {
  const UpcaseMap* m = upcase_of(fs);
  if (!m) return builtin_upcase(c);
  // The low half of the key is zero, so the search lands on the pair for c whatever it maps to, or
  // else on a higher character.
  auto it = std::lower_bound(m->pairs.begin(), m->pairs.end(), static_cast<DWORD>(c) << 16);
  return it != m->pairs.end() && (*it >> 16) == c ? static_cast<char16_t>(*it & 0xFFFF) : c;
}

bool names_match(const FATFS* fs, const char16_t* a, UINT alen, const char16_t* b, UINT blen) {
  if (alen != blen) return false;
  for (UINT i = 0; i < alen; i++) {
    if (a[i] != b[i] && upcase(fs, a[i]) != upcase(fs, b[i])) return false;
  }
  return true;
}

// Works on up-cased units, low byte first, so names that names_match takes as equal hash alike. If
// 'a' maps to 'A', the bytes 0x41 and 0x00 give 0x0041 and then 0x8020.
WORD name_hash(const FATFS* fs, const char16_t* s, UINT len) {
  WORD hash = 0;
  for (UINT i = 0; i < len; i++) {
    char16_t u = upcase(fs, s[i]);
    for (BYTE b : {static_cast<BYTE>(u), static_cast<BYTE>(u >> 8)}) {
      hash = static_cast<WORD>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + b);
    }
  }
  return hash;
}

DWORD upcase_table_sum(const BYTE* data, size_t n, DWORD sum) {
  for (size_t i = 0; i < n; i++) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + data[i];
  return sum;
}

void upcase_table_make(std::vector<BYTE>* out) {
  out->clear();
  auto put = [out](DWORD u) {
    out->push_back(static_cast<BYTE>(u));
    out->push_back(static_cast<BYTE>(u >> 8));
  };
  for (DWORD c = 0; c <= 0xFFFF;) {
    DWORD run = 0;
    while (c + run <= 0xFFFF && builtin_upcase(c + run) == c + run) run++;
    // A run takes two units, so one or two identities cost no more written out. At the end of the
    // table even those become a run, which keeps U+FFFF from being written as a literal that looks
    // like the run mark.
    if (run > 2 || (run > 0 && c + run > 0xFFFF)) {
      put(0xFFFF);
      put(run);
      c += run;
    } else if (run > 0) {
      for (DWORD i = 0; i < run; i++) put(c + i);
      c += run;
    } else {
      put(builtin_upcase(c));
      c++;
    }
  }
}

// Goes round the bitmap once, from want, else from the last cluster taken, else from 2. Only the
// bitmap is changed; linking the cluster is up to the caller.
FRESULT cluster_take(FATFS* fs, DWORD want, DWORD* got) {
  *got = 0;
  DWORD total = fs->n_fatent - 2;
  if (fs->free_clst == 0) return FR_OK;
  DWORD c = want;
  if (!cluster_valid(fs, c)) c = cluster_valid(fs, fs->last_clst) ? fs->last_clst : 2;
  for (DWORD scanned = 0; scanned < total;) {
    DWORD bit = c - 2;
    LBA_t sect = fs->bitbase + bit / 8 / kSectorSize;
    TRY(window_move(fs, sect));
    BYTE b = fs->win[bit / 8 % kSectorSize];
    // Skips eight taken clusters at once, but only on a byte boundary and if all eight exist: from
    // cluster 10, a full byte leads to 18.
    if (bit % 8 == 0 && b == 0xFF && c + 8 <= fs->n_fatent) {
      scanned += 8;
      c += 8;
    } else {
      if (!(b & (1u << (bit % 8)))) {
        TRY(bit_put(fs, c, true));
        fs->last_clst = c;
        *got = c;
        return FR_OK;
      }
      scanned++;
      c++;
    }
    if (c >= fs->n_fatent) c = 2;
  }
  // Later calls return at once until bit_put counts a freed cluster.
  fs->free_clst = 0;
  return FR_OK;
}

FRESULT object_check(FATFS* fs, DWORD sclust, BYTE stat, DWORD n) {
  if (n == 0) return FR_OK;
  if (!cluster_valid(fs, sclust)) return FR_INT_ERR;
  // A run ends inside the volume; a chain may go on below its first cluster.
  if (stat == kContiguous) return n > fs->n_fatent - sclust ? FR_INT_ERR : FR_OK;
  if (n > fs->n_fatent - 2) return FR_INT_ERR;
  // The chain ends where the length does, so a loop shows too.
  DWORD c = sclust;
  // For n = 3 this steps to the second and third cluster; the link after the third must then be
  // the end, so a chain that is too long fails like one that is too short.
  for (DWORD i = 1; i < n; i++) {
    TRY(fat_next(fs, c, &c));
    if (c == 0) return FR_INT_ERR;
  }
  TRY(fat_next(fs, c, &c));
  return c == 0 ? FR_OK : FR_INT_ERR;
}

FRESULT object_free(FATFS* fs, DWORD sclust, BYTE stat, DWORD n) {
  if (n == 0) return FR_OK;
  if (!cluster_valid(fs, sclust)) return FR_INT_ERR;
  if (stat == kContiguous) {
    if (n > fs->n_fatent - sclust) return FR_INT_ERR;
    for (DWORD i = 0; i < n; i++) TRY(bit_put(fs, sclust + i, false));
    return FR_OK;
  }
  // The whole chain goes, also past n: nothing else may own it.
  DWORD c = sclust;
  for (DWORD steps = 0; c != 0; steps++) {
    if (steps >= fs->n_fatent - 2) return FR_INT_ERR;
    DWORD next = 0;
    // Read before fat_put clears the entry, or the rest of the chain would be lost.
    TRY(fat_next(fs, c, &next));
    TRY(bit_put(fs, c, false));
    TRY(fat_put(fs, c, 0));
    c = next;
  }
  return FR_OK;
}

FRESULT object_cluster(FATFS* fs, const FFOBJID* obj, DWORD idx, DWORD* out) {
  DWORD c = obj->sclust;
  if (!cluster_valid(fs, c)) return FR_INT_ERR;
  if (obj->stat == kContiguous) {
    // The bound is the end of the volume, not of the object, so the caller must keep idx below the
    // object's own cluster count.
    if (idx >= fs->n_fatent - c) return FR_INT_ERR;
    *out = c + idx;
    return FR_OK;
  }
  for (DWORD i = 0; i < idx; i++) {
    TRY(fat_next(fs, c, &c));
    if (c == 0) return FR_INT_ERR;
  }
  *out = c;
  return FR_OK;
}

FRESULT object_stretch(FATFS* fs, FFOBJID* obj, DWORD n, DWORD last, DWORD* added) {
  *added = 0;
  DWORD c = 0;
  // The cluster right after the last is the only one that lets a run stay a run.
  TRY(cluster_take(fs, n ? last + 1 : 0, &c));
  if (c == 0) return FR_OK;
  if (n == 0) {
    obj->sclust = c;
    obj->stat = kContiguous;
  } else if (obj->stat != kContiguous || c != last + 1) {
    // Run 10 to 12 with new cluster 20: 10 and 11 get their links here, then 12 is linked to 20
    // and 20 to the end mark below.
    if (obj->stat == kContiguous) {
      // The run cannot grow in place: from now on it is a chain.
      for (DWORD i = 0; i + 1 < n; i++) TRY(fat_put(fs, obj->sclust + i, obj->sclust + i + 1));
      obj->stat = 0;
    }
    TRY(fat_put(fs, last, c));
    TRY(fat_put(fs, c, 0xFFFFFFFF));
  }
  *added = c;
  return FR_OK;
}

}  // namespace fatfs::exfat

namespace fatfs {

using namespace exfat;

FRESULT exfat_layout(FATFS* fs, int vol, LBA_t base, LBA_t drive_sectors) {
  const BYTE* b = fs->win;
  // FAT volumes keep their size fields in these bytes, so a non-zero one rules out exFAT.
  for (UINT i = 0; i < 53; i++) {
    if (b[xbpb::must_be_zero + i] != 0) return FR_NO_FILESYSTEM;
  }
  uint64_t length = ld64(b + xbpb::vol_length);
  DWORD fat_off = ld32(b + xbpb::fat_offset);
  DWORD fat_len = ld32(b + xbpb::fat_length);
  DWORD heap_off = ld32(b + xbpb::heap_offset);
  DWORD count = ld32(b + xbpb::clus_count);
  DWORD root = ld32(b + xbpb::root_clus);
  BYTE spc_shift = b[xbpb::spc_shift];
  if (b[xbpb::fs_rev + 1] != 1 || b[xbpb::bps_shift] != 9 || spc_shift > 15 || b[xbpb::num_fats] != 1) {
    return FR_NO_FILESYSTEM;
  }
  DWORD csize = 1u << spc_shift;
  // fat_off > heap_off is ruled out before the subtraction that it would wrap. A FAT sector holds
  // 128 entries, and two more than the cluster count are needed; 64-bit arithmetic keeps large
  // counts from overflowing.
  if (length > drive_sectors - base || fat_off < 24 || fat_len == 0 || count == 0 || count > kMaxClusters ||
      fat_off > heap_off || heap_off - fat_off < fat_len || static_cast<uint64_t>(fat_len) * 128 < count + 2ull ||
      heap_off + static_cast<uint64_t>(count) * csize > length) {
    return FR_NO_FILESYSTEM;
  }
  exfat_forget(vol);
  fs->csize = static_cast<WORD>(csize);
  fs->n_fats = 1;
  fs->n_rootdir = 0;
  fs->n_fatent = count + 2;
  fs->fsize = fat_len;
  fs->volbase = base;
  fs->fatbase = base + fat_off;
  fs->database = base + heap_off;
  fs->dirbase = root;
  fs->free_clst = kUnknown;
  fs->last_clst = kUnknown;
  fs->fsi_sect = 0;
  fs->fsi_flag = 0;
  fs->bitbase = 0;
  fs->fs_type = FS_EXFAT;
  if (!cluster_valid(fs, root)) return FR_NO_FILESYSTEM;
  FRESULT res = root_system_entries(fs, vol);
  // Broken structures in the root mean there is no usable volume; disk errors pass through.
  return res == FR_INT_ERR ? FR_NO_FILESYSTEM : res;
}

void exfat_forget(int vol) {
  g_upcase[vol].fs = nullptr;
  g_upcase[vol].pairs = {};
}

FRESULT exfat_count_free(FATFS* fs) {
  DWORD total = fs->n_fatent - 2;
  DWORD n = 0;
  for (DWORD byte = 0; byte < (total + 7) / 8; byte++) {
    if (byte % kSectorSize == 0) TRY(window_move(fs, fs->bitbase + byte / kSectorSize));
    BYTE b = fs->win[byte % kSectorSize];
    // The last byte may reach past the volume: with 20 clusters only 4 bits of the third byte
    // count.
    UINT bits = std::min<DWORD>(8, total - byte * 8);
    for (UINT i = 0; i < bits; i++) n += !(b & (1u << i));
  }
  fs->free_clst = n;
  return FR_OK;
}

FRESULT exfat_file_cluster(FIL* fp, DWORD idx, bool grow, DWORD* out) {
  FATFS* fs = fp->obj.fs;
  *out = 0;
  // Clusters taken by a write run ahead of the size until it is written.
  DWORD have = clusters_for(fs, fp->obj.objsize);
  if (fp->clust != 0 && fp->clust_idx >= have) have = fp->clust_idx + 1;
  if (idx < have) {
    if (fp->obj.stat == kContiguous) return object_cluster(fs, &fp->obj, idx, out);
    DWORD c = fp->obj.sclust;
    DWORD i = 0;
    // Resumes at the last cluster found unless idx lies before it; links lead only forwards, so
    // then the walk restarts at the first cluster.
    if (fp->clust != 0 && fp->clust_idx <= idx) {
      c = fp->clust;
      i = fp->clust_idx;
    }
    for (; i < idx; i++) {
      TRY(file_fat_next(fp, c, &c));
      if (c == 0) return FR_INT_ERR;
    }
    fp->clust = c;
    fp->clust_idx = idx;
    *out = c;
    return FR_OK;
  }
  if (!grow || idx != have) return FR_INT_ERR;
  DWORD last = 0;
  // have - 1 is an existing cluster, so the inner call cannot grow the file or recurse further.
  if (have > 0) TRY(exfat_file_cluster(fp, have - 1, false, &last));
  DWORD c = 0;
  fp->fat_sect = kNoSector;  // links change in the volume's window
  TRY(object_stretch(fs, &fp->obj, have, last, &c));
  if (c == 0) return FR_OK;
  // The first cluster or the allocation state may have changed, and both belong in the entry set.
  fp->flag |= kFileModified;
  fp->clust = c;
  fp->clust_idx = idx;
  *out = c;
  return FR_OK;
}

}  // namespace fatfs
