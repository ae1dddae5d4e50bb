// Directories: entry cursors, long names, look-up, creating and removing
// entries, and the directory calls.
#include <algorithm>
#include <vector>

#include "fatfs_exfat_internal.h"

namespace fatfs {
namespace {

// Where the 13 UTF-16 units of a long-name entry sit.
constexpr UINT kLfnOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// A long name gathered from the entries before an 8.3 entry.
struct LfnState {
  char16_t buf[kMaxLfnEntries * 13 + 1];
  UINT len;
  BYTE ord;  // sequence number expected to have been read last
  BYTE sum;
  DWORD first;  // index of its first entry
  bool valid;
};

void lfn_feed(LfnState* st, const BYTE* e, DWORD index) {
  BYTE ord = e[ent::lfn_ord];
  if (e[12] != 0 || ld16(e + ent::clus_lo) != 0) {
    st->valid = false;
    return;
  }
  if (ord & kLfnLast) {
    ord &= static_cast<BYTE>(~kLfnLast);
    if (ord == 0 || ord > kMaxLfnEntries) {
      st->valid = false;
      return;
    }
    st->valid = true;
    st->ord = static_cast<BYTE>(ord + 1);
    st->sum = e[ent::lfn_sum];
    st->len = ord * 13U;
    st->first = index;  // the entry with the last part comes first on disk
  } else if (!st->valid || ord == 0 || ord + 1U != st->ord || e[ent::lfn_sum] != st->sum) {
    st->valid = false;
    return;
  }
  st->ord = ord;
  UINT base = (ord - 1U) * 13;
  for (UINT k = 0; k < 13; k++) {
    char16_t c = ld16(e + kLfnOffsets[k]);
    if (c == 0) {
      // Only the last entry may end early.
      if ((e[ent::lfn_ord] & kLfnLast) == 0 || base + k == 0) {
        st->valid = false;
        return;
      }
      st->len = base + k;
      break;
    }
    st->buf[base + k] = c;
  }
  if (st->len > FF_MAX_LFN) st->valid = false;
}

// The "~N" number of an 8.3 entry name made from the 8.3 form sfn (whose base
// has blen characters), or 0.
DWORD sfn_tail_number(const BYTE* e, const BYTE* sfn, UINT blen) {
  if (std::memcmp(e + 8, sfn + 8, 3) != 0) return 0;
  UINT tilde = 1;
  while (tilde < 8 && e[tilde] != '~') tilde++;
  UINT digits = 0;
  DWORD num = 0;
  while (tilde + 1 + digits < 8 && e[tilde + 1 + digits] >= '0' && e[tilde + 1 + digits] <= '9') {
    num = num * 10 + (e[tilde + 1 + digits] - '0');
    digits++;
  }
  bool rest_blank = true;
  for (UINT i = tilde + 1 + digits; i < 8; i++) rest_blank &= e[i] == ' ';
  bool ours =
      tilde < 8 && digits > 0 && rest_blank && tilde == std::min(blen, 7 - digits) && std::memcmp(e, sfn, tilde) == 0;
  return ours ? num : 0;
}

UINT sfn_base_length(const BYTE* sfn) {
  UINT blen = 0;
  while (blen < 8 && sfn[blen] != ' ') blen++;
  return blen;
}

// Notes one entry for a create that may follow the look-up.
void scan_note(DirScan* scan, const BYTE* e, DWORD index) {
  scan->last = index;
  BYTE c = e[ent::name];
  if (c == 0 || c == kEntryDeleted) {
    if (++scan->run == scan->need && scan->free_first == kUnknown) scan->free_first = index + 1 - scan->need;
    return;
  }
  if (scan->runs && scan->run > 0) scan->runs->emplace_back(index - scan->run, scan->run);
  scan->run = 0;
  if (scan->sfn && (e[ent::attr] & kAttrMask) != kAttrLfn) {
    DWORD n = sfn_tail_number(e, scan->sfn, sfn_base_length(scan->sfn));
    if (n) scan->tails.push_back(n);
  }
}

// Moves from the current entry to the next file or directory entry (skipping
// deleted ones, labels and dot entries), gathering its long name.
FRESULT dir_read_entry(DIR* dp, LfnState* lfn, BYTE** entry, DirScan* scan = nullptr) {
  lfn->valid = false;
  for (;;) {
    BYTE* e = nullptr;
    TRY(dir_load(dp, &e));
    if (scan) scan_note(scan, e, dp->dptr);
    BYTE c = e[ent::name];
    BYTE attr = e[ent::attr] & kAttrMask;
    if (c == 0) {
      dp->sect = 0;
      return FR_NO_FILE;
    }
    if (c != kEntryDeleted && attr == kAttrLfn) {
      lfn_feed(lfn, e, dp->dptr);
    } else if (c == kEntryDeleted || (attr & kAttrVolume) || c == '.') {
      lfn->valid = false;
    } else {
      if (lfn->valid && (lfn->ord != 1 || lfn->sum != sfn_checksum(e))) lfn->valid = false;
      *entry = e;
      return FR_OK;
    }
    TRY(dir_next(dp, false));
  }
}

// Fills fno from an entry; false when neither of its names could open it
// again (fname is then "").
bool fill_info(const LfnState& lfn, const BYTE* e, FILINFO* fno) {
  fno->fsize = ld32(e + ent::size);
  fno->fdate = ld16(e + ent::wrt_date);
  fno->ftime = ld16(e + ent::wrt_time);
  fno->fattrib = e[ent::attr] & kAttrMask;
  char16_t sfn[13];
  UINT n = sfn_to_utf16(e, 0, sfn);
  bool sfn_ok = sfn_listable(e + ent::name);
  if (!sfn_ok || !utf16_to_utf8(sfn, n, fno->altname, sizeof fno->altname)) fno->altname[0] = 0;
  if (lfn.valid && name_listable(lfn.buf, lfn.len) && utf16_to_utf8(lfn.buf, lfn.len, fno->fname, sizeof fno->fname)) {
    return true;
  }
  n = sfn_to_utf16(e, e[ent::nt_case], sfn);
  if (sfn_ok && utf16_to_utf8(sfn, n, fno->fname, sizeof fno->fname)) return true;
  fno->fname[0] = 0;
  return false;
}

// The keys of one entry: its 8.3 name and, when valid and hashed apart from
// it, its long name ("notes.txt" over NOTES.TXT takes one slot).
UINT name_keys(const BYTE* sfn11, const char16_t* lfn, UINT lfn_len, DWORD keys[2]) {
  char16_t sfn[13];
  UINT len = sfn_to_utf16(sfn11, 0, sfn);
  keys[0] = name_hash(sfn, len);
  if (!lfn) return 1;
  keys[1] = name_hash(lfn, lfn_len);
  return keys[1] == keys[0] ? 1 : 2;
}

void entry_keys(const LfnState& lfn, const BYTE* e, DWORD keys[2], UINT* n) {
  *n = name_keys(e, lfn.valid ? lfn.buf : nullptr, lfn.len, keys);
}

// Reads directory dp whole into a new record; null when it cannot be read
// (the search then goes entry by entry and meets the damage itself).
DirIndex* index_build(DIR* dp) {
  FATFS* fs = dp->obj.fs;
  std::vector<std::pair<DWORD, DWORD>> names;  // hash, first entry
  std::vector<std::pair<DWORD, DWORD>> runs;
  DirScan scan;
  scan.need = 1;
  scan.runs = &runs;
  if (dir_seek(dp, 0) != FR_OK) return nullptr;
  LfnState lfn;
  for (;;) {
    BYTE* e = nullptr;
    FRESULT res = dir_read_entry(dp, &lfn, &e, &scan);
    if (res == FR_NO_FILE) break;
    if (res != FR_OK) return nullptr;
    DWORD keys[2];
    UINT n = 0;
    entry_keys(lfn, e, keys, &n);
    for (UINT k = 0; k < n; k++) names.emplace_back(keys[k], lfn.valid ? lfn.first : dp->dptr);
    res = dir_next(dp, false);
    if (res == FR_NO_FILE) break;
    if (res != FR_OK) return nullptr;
  }
  DirIndex* ix = index_open(fs, dp->obj.sclust, names.size());
  ix->tail = scan.last + 1 - scan.run;
  for (const auto& [start, n] : runs) index_free(ix, start, n);
  for (const auto& [hash, first] : names) {
    if (!index_insert(ix, hash, first)) {
      ix->whole = true;
      ix->slots = {};
      break;
    }
  }
  return ix;
}

// Looks name up through the directory's record.
FRESULT index_lookup(DirIndex* ix, DIR* dp, const PathName* name) {
  IndexProbe probe = index_probe(ix, name_hash(name->lfn, name->len));
  for (DWORD first = index_next(ix, &probe); first != kUnknown; first = index_next(ix, &probe)) {
    TRY(dir_seek(dp, first));
    LfnState lfn;
    BYTE* e = nullptr;
    FRESULT res = dir_read_entry(dp, &lfn, &e);
    if (res == FR_NO_FILE) continue;
    TRY(res);
    char16_t sfn[13];
    UINT n = sfn_to_utf16(e, 0, sfn);
    if ((lfn.valid && name_equal(lfn.buf, lfn.len, name->lfn, name->len)) || name_equal(sfn, n, name->lfn, name->len)) {
      dp->blk_ofs = lfn.valid ? lfn.first : dp->dptr;
      return FR_OK;
    }
  }
  return FR_NO_FILE;
}

// Looks name up in directory dp; on a match dp is at its 8.3 entry. Through
// the directory's record when it has one (made now if need be); else the
// search starts where the volume's last look-up in this directory ended and
// wraps round: a second pass from the start goes on until it has seen the
// entry that the first pass began inside of.
FRESULT dir_find(DIR* dp, const PathName* name, DirScan* scan) {
  FATFS* fs = dp->obj.fs;
  DirIndex* ix = index_find(fs, dp->obj.sclust);
  if (!ix) ix = index_build(dp);
  if (ix && !ix->whole) return index_lookup(ix, dp, name);
  DWORD start = hint_get(fs, dp->obj.sclust);
  if (scan) {
    scan->need = (name->flags & kNameLfn ? (name->len + 12) / 13 : 0) + 1;
    scan->sfn = name->flags & kNameLoss ? name->sfn : nullptr;
  }
  if (start != 0 && dir_seek(dp, start) != FR_OK) start = 0;  // the hint is of a directory since gone
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1 && start == 0) break;
    TRY(dir_seek(dp, pass == 0 ? start : 0));
    if (scan) scan->run = 0;
    LfnState lfn;
    for (;;) {
      BYTE* e = nullptr;
      FRESULT res = dir_read_entry(dp, &lfn, &e, scan);
      if (res == FR_NO_FILE) break;
      TRY(res);
      char16_t sfn[13];
      UINT n = sfn_to_utf16(e, 0, sfn);
      bool match =
          (lfn.valid && name_equal(lfn.buf, lfn.len, name->lfn, name->len)) || name_equal(sfn, n, name->lfn, name->len);
      if (match) {
        dp->blk_ofs = lfn.valid ? lfn.first : dp->dptr;
        hint_put(fs, dp->obj.sclust, dp->dptr + 1);
        return FR_OK;
      }
      if (pass == 1 && dp->dptr >= start) break;
      res = dir_next(dp, false);
      if (res == FR_NO_FILE) break;
      TRY(res);
    }
    // The free entries up to the end of the directory.
    if (scan && pass == 0 && scan->run > 0) scan->tail_first = scan->last + 1 - scan->run;
  }
  if (scan) scan->complete = true;
  return FR_NO_FILE;
}

// Writes tail "~n" into the 8.3 name whose base has blen characters.
FRESULT sfn_put_tail(BYTE* sfn, UINT blen, DWORD n);

// Picks the smallest free "~N" tail for the 8.3 name; the look-up's scan,
// when complete, already knows the tails in use.
FRESULT sfn_add_tail(DIR* dp, BYTE* sfn, DirScan* scan) {
  UINT blen = sfn_base_length(sfn);
  std::vector<DWORD> used;
  if (scan && scan->complete) {
    used.swap(scan->tails);
  } else {
    TRY(dir_seek(dp, 0));
    LfnState lfn;
    for (;;) {
      BYTE* e = nullptr;
      FRESULT res = dir_read_entry(dp, &lfn, &e);
      if (res == FR_NO_FILE) break;
      TRY(res);
      if (DWORD num = sfn_tail_number(e, sfn, blen)) used.push_back(num);
      res = dir_next(dp, false);
      if (res == FR_NO_FILE) break;
      TRY(res);
    }
  }
  std::sort(used.begin(), used.end());
  DWORD n = 1;
  for (DWORD u : used) {
    if (u == n) n++;
  }
  return sfn_put_tail(sfn, blen, n);
}

// sfn_add_tail through the directory's record: the first tail whose 8.3
// name no entry has (a hash collision only skips a number).
FRESULT index_add_tail(const DirIndex* ix, BYTE* sfn) {
  UINT blen = sfn_base_length(sfn);
  BYTE base[11];
  std::memcpy(base, sfn, sizeof base);
  for (DWORD n = 1; n <= 999999; n++) {
    std::memcpy(sfn, base, sizeof base);
    TRY(sfn_put_tail(sfn, blen, n));
    char16_t s[13];
    UINT len = sfn_to_utf16(sfn, 0, s);
    IndexProbe probe = index_probe(ix, name_hash(s, len));
    if (index_next(ix, &probe) == kUnknown) return FR_OK;
  }
  return FR_DENIED;
}

FRESULT sfn_put_tail(BYTE* sfn, UINT blen, DWORD n) {
  if (n > 999999) return FR_DENIED;
  char digits[8];
  UINT d = 0;
  for (DWORD v = n; v; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
  UINT plen = std::min(blen, 7 - d);
  sfn[plen] = '~';
  for (UINT i = 0; i < d; i++) sfn[plen + 1 + i] = static_cast<BYTE>(digits[d - 1 - i]);
  for (UINT i = plen + 1 + d; i < 8; i++) sfn[i] = ' ';
  return FR_OK;
}

void lfn_put(BYTE* e, const PathName* name, UINT ord, bool last, BYTE sum) {
  std::memset(e, 0, kEntrySize);
  e[ent::lfn_ord] = static_cast<BYTE>(ord | (last ? kLfnLast : 0));
  e[ent::attr] = kAttrLfn;
  e[ent::lfn_sum] = sum;
  UINT base = (ord - 1) * 13;
  for (UINT k = 0; k < 13; k++) {
    UINT pos = base + k;
    WORD w = pos < name->len ? name->lfn[pos] : pos == name->len ? 0 : 0xFFFF;
    st16(e + kLfnOffsets[k], w);
  }
}

// Fills fno from the entry dp was left at by a look-up.
FRESULT entry_info(DIR* dp, FILINFO* fno) {
  TRY(dir_seek(dp, dp->blk_ofs));
  LfnState lfn;
  BYTE* e = nullptr;
  FRESULT res = dir_read_entry(dp, &lfn, &e);
  if (res == FR_NO_FILE) return FR_INT_ERR;
  TRY(res);
  fill_info(lfn, e, fno);
  return FR_OK;
}

}  // namespace

void hints_clear(FATFS* fs) {
  for (auto& h : fs->hints) h[0] = kUnknown;
  fs->hint_next = 0;
}

DWORD hint_get(const FATFS* fs, DWORD sclust) {
  for (const auto& h : fs->hints) {
    if (h[0] == sclust) return h[1];
  }
  return 0;
}

void hint_put(FATFS* fs, DWORD sclust, DWORD index) {
  for (auto& h : fs->hints) {
    if (h[0] == sclust) {
      h[1] = index;
      return;
    }
  }
  fs->hints[fs->hint_next][0] = sclust;
  fs->hints[fs->hint_next][1] = index;
  fs->hint_next = static_cast<BYTE>((fs->hint_next + 1) % 4);
}

void hint_drop(FATFS* fs, DWORD sclust) {
  for (auto& h : fs->hints) {
    if (h[0] == sclust) h[0] = kUnknown;
  }
}

DWORD root_cluster(const FATFS* fs) { return fs->fs_type == FS_FAT32 ? static_cast<DWORD>(fs->dirbase) : 0; }

DWORD entry_cluster(const FATFS* fs, const BYTE* e) {
  DWORD c = ld16(e + ent::clus_lo);
  if (fs->fs_type == FS_FAT32) c |= static_cast<DWORD>(ld16(e + ent::clus_hi)) << 16;
  return c;
}

void entry_set_cluster(BYTE* e, DWORD clst) {
  st16(e + ent::clus_lo, static_cast<WORD>(clst));
  st16(e + ent::clus_hi, static_cast<WORD>(clst >> 16));
}

void entry_stamp(BYTE* e, UINT time_ofs, UINT date_ofs, DWORD stamp) {
  if (time_ofs) st16(e + time_ofs, static_cast<WORD>(stamp));
  st16(e + date_ofs, static_cast<WORD>(stamp >> 16));
}

FRESULT dir_seek(DIR* dp, DWORD index) {
  FATFS* fs = dp->obj.fs;
  DWORD clst = dp->obj.sclust;
  dp->dptr = index;
  dp->sect = 0;
  if (clst == 0) {
    if (fs->fs_type == FS_FAT32 || index >= fs->n_rootdir) return FR_INT_ERR;
    dp->clust = 0;
    dp->sect = fs->dirbase + index / kEntriesPerSector;
    return FR_OK;
  }
  if (!cluster_valid(fs, clst) || index >= kMaxDirEntries) return FR_INT_ERR;
  DWORD per_cluster = fs->csize * kEntriesPerSector;
  DirIndex* ix = index / per_cluster ? index_find(fs, clst) : nullptr;
  if (ix) {
    TRY(index_cluster(ix, fs, index / per_cluster, &clst));
  } else {
    for (DWORD hops = index / per_cluster; hops > 0; hops--) {
      TRY(fat_next(fs, clst, &clst));
      if (clst == 0) return FR_INT_ERR;
    }
  }
  return dir_place(dp, clst, index);
}

FRESULT dir_step(DIR* dp, bool stretch, DirEdge edge) {
  if (dp->sect == 0) return FR_NO_FILE;
  DWORD i = dp->dptr + 1;
  if (i % kEntriesPerSector == 0) {
    DWORD next = 0;
    TRY(edge(dp, i, stretch, &next));
    if (next != 0) {
      dp->clust = next;
      dp->sect = cluster_sector(dp->obj.fs, next);
    } else {
      dp->sect++;
    }
  }
  dp->dptr = i;
  return FR_OK;
}

namespace {

FRESULT fat_edge(DIR* dp, DWORD i, bool stretch, DWORD* next) {
  FATFS* fs = dp->obj.fs;
  if (dp->clust == 0) {
    if (i < fs->n_rootdir) return FR_OK;
    dp->sect = 0;
    return stretch ? FR_DENIED : FR_NO_FILE;
  }
  if (i / kEntriesPerSector % fs->csize != 0) return FR_OK;
  TRY(fat_next(fs, dp->clust, next));
  if (i >= kMaxDirEntries) {
    // No directory is longer; a chain that goes on is damaged or loops.
    if (*next != 0) return FR_INT_ERR;
    dp->sect = 0;
    return stretch ? FR_DENIED : FR_NO_FILE;
  }
  if (*next != 0) return FR_OK;
  if (!stretch) {
    dp->sect = 0;
    return FR_NO_FILE;
  }
  TRY(chain_stretch(fs, dp->clust, next));
  if (*next == 0) return FR_DENIED;
  return cluster_zero(fs, *next);
}

}  // namespace

FRESULT dir_next(DIR* dp, bool stretch) { return dir_step(dp, stretch, fat_edge); }

FRESULT dir_load(DIR* dp, BYTE** entry) {
  if (dp->sect == 0) return FR_INT_ERR;
  TRY(window_move(dp->obj.fs, dp->sect));
  *entry = dp->obj.fs->win + dp->dptr % kEntriesPerSector * kEntrySize;
  return FR_OK;
}

FRESULT path_follow(DIR* dp, const TCHAR* path, PathName* name, DirScan* scan) {
  FATFS* fs = dp->obj.fs;
  dp->obj.sclust = root_cluster(fs);
  for (;;) {
    TRY(name_parse(&path, name));
    if (name->flags & kNameRoot) return dir_seek(dp, 0);
    FRESULT res = dir_find(dp, name, name->flags & kNameLast ? scan : nullptr);
    if (res == FR_NO_FILE) return name->flags & kNameLast ? FR_NO_FILE : FR_NO_PATH;
    TRY(res);
    if (name->flags & kNameLast) return FR_OK;
    BYTE* e = nullptr;
    TRY(dir_load(dp, &e));
    if (!(e[ent::attr] & AM_DIR)) return FR_NO_PATH;
    DWORD c = entry_cluster(fs, e);
    if (!cluster_valid(fs, c)) return FR_INT_ERR;
    dp->obj.sclust = c;
  }
}

FRESULT dir_alloc(DIR* dp, UINT n, DWORD start) {
  TRY(dir_seek(dp, start));
  UINT run = 0;
  DWORD first = 0;
  for (;;) {
    BYTE* e = nullptr;
    TRY(dir_load(dp, &e));
    if (e[ent::name] == kEntryDeleted || e[ent::name] == 0) {
      if (run++ == 0) first = dp->dptr;
      if (run == n) return dir_seek(dp, first);
    } else {
      run = 0;
    }
    TRY(dir_next(dp, true));
  }
}

namespace {

// Where the record says n free entries are: a run inside the directory, or
// the run at its end (from the entry before it, which a seek can reach even
// when the run starts past the last cluster).
FRESULT index_alloc(DIR* dp, DirIndex* ix, UINT n) {
  auto [hole, len] = index_hole(ix, n);
  DWORD start = hole != kUnknown ? hole : ix->tail > 0 ? ix->tail - 1 : 0;
  FRESULT res = dir_alloc(dp, n, start);
  if (res == FR_DENIED && start != 0) res = dir_alloc(dp, n, 0);                        // a run it forgot
  if (res == FR_OK && hole != kUnknown && dp->dptr != hole) index_take(ix, hole, len);  // no longer free
  return res;
}

FRESULT register_entries(DIR* dp, PathName* name, DirScan* scan, DirIndex* ix, BYTE* sfn) {
  FATFS* fs = dp->obj.fs;
  std::memcpy(sfn, name->sfn, 11);
  if (name->flags & kNameLoss) TRY(ix ? index_add_tail(ix, sfn) : sfn_add_tail(dp, sfn, scan));
  UINT n_lfn = name->flags & kNameLfn ? (name->len + 12) / 13 : 0;
  TRY(ix ? index_alloc(dp, ix, n_lfn + 1) : dir_alloc(dp, n_lfn + 1, scan && scan->complete ? scan->start() : 0));
  dp->blk_ofs = dp->dptr;
  BYTE sum = sfn_checksum(sfn);
  BYTE* e = nullptr;
  for (UINT ord = n_lfn; ord >= 1; ord--) {
    TRY(dir_load(dp, &e));
    lfn_put(e, name, ord, ord == n_lfn, sum);
    fs->wflag = 1;
    TRY(dir_next(dp, false));
  }
  TRY(dir_load(dp, &e));
  std::memset(e, 0, kEntrySize);
  std::memcpy(e + ent::name, sfn, 11);
  fs->wflag = 1;
  return FR_OK;
}

}  // namespace

FRESULT dir_register(DIR* dp, PathName* name, DirScan* scan) {
  FATFS* fs = dp->obj.fs;
  DirIndex* ix = index_find(fs, dp->obj.sclust);
  if (ix && ix->whole) ix = nullptr;
  BYTE sfn[11];
  FRESULT res = register_entries(dp, name, scan, ix, sfn);
  if (!ix) return res;
  DWORD keys[2];
  UINT n = name_keys(sfn, name->flags & kNameLfn ? name->lfn : nullptr, name->len, keys);
  bool kept = res == FR_OK;
  for (UINT k = 0; k < n && kept; k++) kept = index_insert(ix, keys[k], dp->blk_ofs);
  if (!kept) {
    index_drop(fs, dp->obj.sclust);
  } else {
    index_take(ix, dp->blk_ofs, dp->dptr + 1 - dp->blk_ofs);
  }
  return res;
}

namespace {

FRESULT remove_entries(DIR* dp, DWORD last) {
  TRY(dir_seek(dp, dp->blk_ofs));
  for (;;) {
    BYTE* e = nullptr;
    TRY(dir_load(dp, &e));
    e[ent::name] = kEntryDeleted;
    dp->obj.fs->wflag = 1;
    if (dp->dptr >= last) return FR_OK;
    TRY(dir_next(dp, false));
  }
}

}  // namespace

FRESULT dir_remove(DIR* dp) {
  FATFS* fs = dp->obj.fs;
  DWORD first = dp->blk_ofs;
  DWORD last = dp->dptr;
  DirIndex* ix = index_find(fs, dp->obj.sclust);
  if (!ix || ix->whole) return remove_entries(dp, last);
  // The entry's names, read before they are marked; should the entry not
  // read back as the one found, its slots stay (look-ups check and reject
  // them).
  DWORD keys[2];
  UINT n = 0;
  DIR at = *dp;
  LfnState lfn;
  BYTE* e = nullptr;
  if (dir_seek(&at, first) == FR_OK && dir_read_entry(&at, &lfn, &e) == FR_OK && at.dptr == last) {
    entry_keys(lfn, e, keys, &n);
  }
  FRESULT res = remove_entries(dp, last);
  if (res != FR_OK) {
    index_drop(fs, dp->obj.sclust);  // some of it may still stand
    return res;
  }
  for (UINT k = 0; k < n; k++) index_erase(ix, keys[k], first);
  index_free(ix, first, last + 1 - first);
  return FR_OK;
}

}  // namespace fatfs

using namespace fatfs;

FRESULT f_opendir(DIR* dp, const TCHAR* path) {
  if (!dp) return FR_INVALID_OBJECT;
  dp->obj.fs = nullptr;
  dp->locked = 0;
  FATFS* fs = nullptr;
  TRY(volume_find(&path, &fs, false));
  if (is_exfat(fs)) return exfat_opendir(dp, fs, path);
  DIR d{};
  d.obj.fs = fs;
  PathName name;
  FRESULT res = path_follow(&d, path, &name);
  if (res == FR_NO_FILE) return FR_NO_PATH;
  TRY(res);
  if (!(name.flags & kNameRoot)) {
    BYTE* e = nullptr;
    TRY(dir_load(&d, &e));
    if (!(e[ent::attr] & AM_DIR)) return FR_NO_PATH;
    DWORD c = entry_cluster(fs, e);
    if (!cluster_valid(fs, c)) return FR_INT_ERR;
    TRY(lock_take(fs, d.obj.sclust, d.dptr, false));
    d.lock_sclust = d.obj.sclust;
    d.lock_index = d.dptr;
    d.locked = 1;
    d.obj.sclust = c;
  }
  d.obj.id = fs->id;
  d.obj.attr = AM_DIR;
  d.obj.objsize = 0;
  res = dir_seek(&d, 0);
  if (res != FR_OK) {
    if (d.locked) lock_release(fs, d.lock_sclust, d.lock_index, false);
    return res;
  }
  *dp = d;
  return FR_OK;
}

FRESULT f_closedir(DIR* dp) {
  FATFS* fs = nullptr;
  TRY(object_validate(dp ? &dp->obj : nullptr, &fs));
  if (dp->locked) lock_release(fs, dp->lock_sclust, dp->lock_index, false);
  dp->locked = 0;
  dp->obj.fs = nullptr;
  return FR_OK;
}

FRESULT f_readdir(DIR* dp, FILINFO* fno) {
  FATFS* fs = nullptr;
  TRY(object_validate(dp ? &dp->obj : nullptr, &fs));
  if (!fno) return is_exfat(fs) ? exfat::xdir_seek(dp, 0) : dir_seek(dp, 0);
  fno->fname[0] = 0;
  fno->altname[0] = 0;
  if (dp->sect == 0) return FR_OK;  // already at the end
  if (is_exfat(fs)) return exfat_readdir(dp, fno);
  for (;;) {
    LfnState lfn;
    BYTE* e = nullptr;
    FRESULT res = dir_read_entry(dp, &lfn, &e);
    if (res == FR_NO_FILE) return FR_OK;
    TRY(res);
    bool listable = fill_info(lfn, e, fno);
    res = dir_next(dp, false);
    if (res != FR_OK && res != FR_NO_FILE) return res;
    if (listable) return FR_OK;
    if (res == FR_NO_FILE) {
      fno->fname[0] = 0;
      return FR_OK;
    }
  }
}

FRESULT f_stat(const TCHAR* path, FILINFO* fno) {
  FATFS* fs = nullptr;
  TRY(volume_find(&path, &fs, false));
  if (is_exfat(fs)) return exfat_stat(fs, path, fno);
  DIR d{};
  d.obj.fs = fs;
  PathName name;
  TRY(path_follow(&d, path, &name));
  if (name.flags & kNameRoot) return FR_INVALID_NAME;
  return fno ? entry_info(&d, fno) : FR_OK;
}

FRESULT f_mkdir(const TCHAR* path) {
  FATFS* fs = nullptr;
  TRY(volume_find(&path, &fs, true));
  if (is_exfat(fs)) return exfat_mkdir(fs, path);
  DIR d{};
  d.obj.fs = fs;
  PathName name;
  DirScan scan;
  FRESULT res = path_follow(&d, path, &name, &scan);
  if (res == FR_OK) return name.flags & kNameRoot ? FR_INVALID_NAME : FR_EXIST;
  if (res != FR_NO_FILE) return res;
  DWORD parent = d.obj.sclust;
  DWORD c = 0;
  TRY(chain_stretch(fs, 0, &c));
  if (c == 0) return FR_DENIED;
  index_drop(fs, c);
  hint_drop(fs, c);
  DWORD stamp = get_fattime();
  res = cluster_zero(fs, c);
  if (res == FR_OK) res = window_claim(fs, cluster_sector(fs, c));
  if (res == FR_OK) {
    BYTE* dot = fs->win;
    for (int i = 0; i < 2; i++) {
      BYTE* e = dot + i * kEntrySize;
      std::memset(e + ent::name, ' ', 11);
      e[0] = '.';
      if (i == 1) e[1] = '.';
      e[ent::attr] = AM_DIR;
      entry_stamp(e, ent::crt_time, ent::crt_date, stamp);
      entry_stamp(e, ent::wrt_time, ent::wrt_date, stamp);
      entry_stamp(e, 0, ent::acc_date, stamp);
      // ".." of a child of the root holds 0, also on FAT32.
      entry_set_cluster(e, i == 0 ? c : parent == root_cluster(fs) ? 0 : parent);
    }
    res = dir_register(&d, &name, &scan);
  }
  if (res == FR_OK) {
    BYTE* e = nullptr;
    res = dir_load(&d, &e);
    if (res == FR_OK) {
      e[ent::attr] = AM_DIR;
      entry_set_cluster(e, c);
      entry_stamp(e, ent::crt_time, ent::crt_date, stamp);
      entry_stamp(e, ent::wrt_time, ent::wrt_date, stamp);
      entry_stamp(e, 0, ent::acc_date, stamp);
      fs->wflag = 1;
    }
  }
  if (res != FR_OK) {
    (void)chain_remove(fs, c, 0);
    return res;
  }
  return fs_sync(fs);
}

FRESULT f_unlink(const TCHAR* path) {
  FATFS* fs = nullptr;
  TRY(volume_find(&path, &fs, true));
  if (is_exfat(fs)) return exfat_unlink(fs, path);
  DIR d{};
  d.obj.fs = fs;
  PathName name;
  TRY(path_follow(&d, path, &name));
  if (name.flags & kNameRoot) return FR_INVALID_NAME;
  if (lock_held(fs, d.obj.sclust, d.dptr)) return FR_LOCKED;
  BYTE* e = nullptr;
  TRY(dir_load(&d, &e));
  BYTE attr = e[ent::attr];
  DWORD c = entry_cluster(fs, e);
  if (attr & AM_RDO) return FR_DENIED;
  if (attr & AM_DIR) {
    if (!cluster_valid(fs, c)) return FR_INT_ERR;
    DIR sub{};
    sub.obj.fs = fs;
    sub.obj.sclust = c;
    TRY(dir_seek(&sub, 0));
    LfnState lfn;
    BYTE* se = nullptr;
    FRESULT res = dir_read_entry(&sub, &lfn, &se);
    if (res == FR_OK) return FR_DENIED;
    if (res != FR_NO_FILE) return res;
  }
  TRY(dir_remove(&d));
  if (attr & AM_DIR) hint_drop(fs, c);
  // An entry pointing outside the volume goes without its clusters.
  if (cluster_valid(fs, c)) TRY(chain_remove(fs, c, 0));
  return fs_sync(fs);
}
