// exFAT directories: cursors over runs and chains, entry sets with their
// checksums, look-up, listing, making and removing, and the volume label.
#include <algorithm>

#include "fatfs_exfat_internal.h"

namespace fatfs::exfat {
namespace {

// 256 MiB. xdir_enter refuses a subdirectory that claims to be longer.
constexpr DWORD kMaxDirBytes = 256u << 20;

bool in_use(BYTE type) { return (type & kTypeInUse) != 0; }

// Reads the set whose file entry dp is at; *ok is false for a set that
// fails its checks, and dp is then back at its file entry. With want, only a
// set of that name is checked and taken; any other leaves dp at its end.
FRESULT set_read(DIR* dp, EntrySet* set, bool* ok, const PathName* want) {
  *ok = false;
  BYTE* e = nullptr;
  TRY(dir_load(dp, &e));
  // Kept so that a set that fails a check can be left again: dp goes back here and the scan steps
  // on by one entry.
  set->index = dp->dptr;
  std::memcpy(set->e[0], e, kEntrySize);
  UINT count = e[xent::sec_count];
  // A usable set needs a stream entry and at least one name entry after the file entry, and must
  // fit set->e. dp has not moved yet, so no seek is needed.
  if (count < 2 || count + 1 > kMaxSet) return FR_OK;
  for (UINT k = 1; k <= count; k++) {
    FRESULT res = xdir_next(dp, false);
    if (res == FR_NO_FILE) return FR_OK;  // cut off by the directory's end
    TRY(res);
    TRY(dir_load(dp, &e));
    // Entries after the first must have both top bits set: 0xC1 passes, while 0x85 gives 0x80 and
    // is the start of another set. Going back to the file entry lets the scan meet that entry by
    // itself instead of skipping it.
    if ((e[xent::type] & 0xC0) != 0xC0) return xdir_seek(dp, set->index);
    std::memcpy(set->e[k], e, kEntrySize);
  }
  set->n = count + 1;
  const BYTE* s = set->e[1];
  UINT len = s[xent::name_len];
  // Rounded up: with 15 units to a name entry, 15 units need one entry and 16 need (16 + 14) / 15
  // = 2.
  UINT names = (len + kNameUnits - 1) / kNameUnits;
  // The name must fit the entries just read, or the copy below would take units from stale ones.
  // Further secondary entries after the names are accepted.
  bool good = s[xent::type] == kTypeStream && len > 0 && names + 2 <= set->n;
  for (UINT k = 0; good && k < names; k++) good = set->e[2 + k][xent::type] == kTypeName;
  if (!good) return xdir_seek(dp, set->index);
  // The cheap test goes first: a set of another length is passed over without copying its name or
  // summing its bytes. dp stays at the set's last entry, so the caller's next step lands behind
  // it.
  if (want && len != want->len) return FR_OK;
  // With 15 units to an entry, unit 17 is in set->e[3], 4 bytes into its name field.
  for (UINT i = 0; i < len; i++) set->name[i] = ld16(set->e[2 + i / kNameUnits] + xent::name + i % kNameUnits * 2);
  set->name[len] = 0;
  set->name_len = len;
  if (want && !names_match(dp->obj.fs, set->name, len, want->lfn, want->len)) return FR_OK;
  // The costly checks come last, so a look-up pays for them just on the set whose name matched.
  good = ld16(set->e[0] + xent::set_sum) == set_checksum(*set) &&
         ld64(s + xent::valid_len) <= ld64(s + xent::data_len) && name_listable(set->name, len);
  if (!good) return xdir_seek(dp, set->index);
  *ok = true;
  return FR_OK;
}

// From the entry dp is at, moves to the next usable set (with want, of that
// name); FR_NO_FILE at the end or at a file entry from index stop on. A scan
// notes the free entries on the way.
FRESULT set_next(DIR* dp, EntrySet* set, DirScan* scan = nullptr, const PathName* want = nullptr,
                 DWORD stop = kUnknown) {
  // A rejected set leaves dp at its file entry, so its other entries are then stepped over one at
  // a time; a set of another name leaves dp at its last entry and is passed in one step.
  for (;;) {
    BYTE* e = nullptr;
    TRY(dir_load(dp, &e));
    if (scan) {
      scan->last = dp->dptr;
      if (in_use(e[xent::type])) {
        // The secondary entries that set_read goes through are not seen here, which does no harm:
        // the file entry before them has already ended the run.
        scan->run = 0;
      } else if (++scan->run == scan->need && scan->free_first == kUnknown) {
        // The first run that is long enough is kept. With need 3 and entries 10 to 12 free, the
        // run reaches 3 at entry 12, giving 12 + 1 - 3 = 10.
        scan->free_first = dp->dptr + 1 - scan->need;
      }
    }
    // The end mark lacks the in-use bit, so it has already been counted as free above. Clearing
    // sect marks dp as finished, which exfat_readdir tests on its next call.
    if (e[xent::type] == kTypeEnd) {
      dp->sect = 0;
      return FR_NO_FILE;
    }
    if (e[xent::type] == kTypeFile) {
      // Tested just at file entries, so a set that begins before stop is still read in full.
      if (dp->dptr >= stop) return FR_NO_FILE;
      bool ok = false;
      TRY(set_read(dp, set, &ok, want));
      if (ok) return FR_OK;
      // The directory ended inside the set, so there is no entry to step on from.
      if (dp->sect == 0) return FR_NO_FILE;
    }
    TRY(xdir_next(dp, false));
  }
}

// Looks name up like the FAT look-up: from where the last one in this
// directory ended, wrapping round, noting what a create needs.
FRESULT xdir_find(DIR* dp, const PathName* name, EntrySet* set, DirScan* scan) {
  FATFS* fs = dp->obj.fs;
  DWORD start = hint_get(fs, dp->obj.sclust);
  // The file entry, the stream entry and the name entries: a 20-unit name needs 2 + 2 = 4 in a
  // row.
  if (scan) scan->need = 2 + (name->len + kNameUnits - 1) / kNameUnits;
  if (start != 0 && xdir_seek(dp, start) != FR_OK) start = 0;  // the hint is of a directory since gone
  // With a hint of 100 the first pass reads from entry 100 to the end and the second from 0 up to
  // the first file entry at or after 100. Without a hint the first pass covers everything.
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1 && start == 0) break;
    TRY(xdir_seek(dp, pass == 0 ? start : 0));
    // Free entries at the directory's end must not be joined to those at its start.
    if (scan) scan->run = 0;
    // The second pass stops where the first began.
    FRESULT res = set_next(dp, set, scan, name, pass == 0 ? kUnknown : start);
    if (res == FR_OK) {
      // dp is at the found set's last entry, so the next look-up begins with the set behind it.
      // Opening files in directory order thus finds each one at once.
      hint_put(fs, dp->obj.sclust, dp->dptr + 1);
      return FR_OK;
    }
    if (res != FR_NO_FILE) return res;
    // The free run that touches the end can be extended by growing the directory. With last 50 and
    // a run of 4 it starts at 50 + 1 - 4 = 47.
    if (scan && pass == 0 && scan->run > 0) scan->tail_first = scan->last + 1 - scan->run;
  }
  // Set just when the passes found no match and no error; set_register uses the scan's result on
  // this condition.
  if (scan) scan->complete = true;
  return FR_NO_FILE;
}

// Finds n free entries in a row from entry start on, growing the directory
// when needed; dp is left at the first.
FRESULT xdir_alloc(DIR* dp, UINT n, DWORD start = 0) {
  TRY(xdir_seek(dp, start));
  UINT run = 0;
  DWORD first = 0;
  for (;;) {
    BYTE* e = nullptr;
    TRY(dir_load(dp, &e));
    if (!in_use(e[xent::type])) {
      if (run++ == 0) first = dp->dptr;
      // The run is complete at its last entry, so dp has to go back to its first.
      if (run == n) return xdir_seek(dp, first);
    } else {
      run = 0;
    }
    // A cluster added here is zeroed, so its entries count as free and a run begun before the
    // boundary carries on into it.
    TRY(xdir_next(dp, true));
  }
}

// Enters the directory a set describes.
FRESULT xdir_enter(DIR* dp, const EntrySet& set) {
  FATFS* fs = dp->obj.fs;
  if (!(set_attr(set) & AM_DIR)) return FR_NO_PATH;
  FFOBJID child{};
  set_object(fs, set, *dp, &child);
  // A length of 0 must not get through: elsewhere objsize 0 stands for the root, whose end is
  // given by its chain.
  if (child.objsize == 0 || child.objsize % kSectorSize || child.objsize > kMaxDirBytes) return FR_INT_ERR;
  TRY(object_check(fs, child.sclust, child.stat, clusters_for(fs, child.objsize)));
  // Replaced after the checks, so a refused directory leaves dp in its parent.
  dp->obj = child;
  return FR_OK;
}

// Whether a directory holds anything in use.
FRESULT xdir_empty(DIR* dp, bool* empty) {
  *empty = true;
  TRY(xdir_seek(dp, 0));
  for (;;) {
    BYTE* e = nullptr;
    TRY(dir_load(dp, &e));
    if (e[xent::type] == kTypeEnd) return FR_OK;
    // Any type in use counts, even an entry that belongs to a broken set and would not be listed.
    if (in_use(e[xent::type])) {
      *empty = false;
      return FR_OK;
    }
    FRESULT res = xdir_next(dp, false);
    if (res == FR_NO_FILE) return FR_OK;
    TRY(res);
  }
}

// Writes a set over the entries from set.index on, which must already exist in dp's directory. The
// entries are reached by stepping, as a set may cross into another sector or a cluster elsewhere.
// The caller must have the checksum up to date and call fs_sync later.
FRESULT set_store(DIR* dp, const EntrySet& set) {
  TRY(xdir_seek(dp, set.index));
  for (UINT k = 0; k < set.n; k++) {
    if (k > 0) TRY(xdir_next(dp, false));
    BYTE* e = nullptr;
    TRY(dir_load(dp, &e));
    std::memcpy(e, set.e[k], kEntrySize);
    dp->obj.fs->wflag = 1;
  }
  return FR_OK;
}

// Fills in everything but the name, which the callers convert themselves. The stamp has the date
// in its upper half and the time in its lower.
void info_fill(const EntrySet& set, FILINFO* fno) {
  WORD attr = set_attr(set);
  fno->fattrib = static_cast<BYTE>(attr & (AM_RDO | AM_HID | AM_SYS | AM_DIR | AM_ARC));
  fno->fsize = attr & AM_DIR ? 0 : ld64(set.e[1] + xent::data_len);
  DWORD stamp = ld32(set.e[0] + xent::mod_time);
  fno->fdate = static_cast<WORD>(stamp >> 16);
  fno->ftime = static_cast<WORD>(stamp);
  fno->altname[0] = 0;
}

// Finds the label entry of the root; *found tells whether d is at one.
FRESULT label_find(FATFS* fs, DIR* d, bool* found) {
  *found = false;
  // Resets d completely, so the caller need not prepare it. When no label is found, d is at no
  // useful place and xdir_alloc must seek anew.
  xdir_root(d, fs);
  TRY(xdir_seek(d, 0));
  for (;;) {
    BYTE* e = nullptr;
    TRY(dir_load(d, &e));
    if (e[xent::type] == kTypeEnd) return FR_OK;
    if (e[xent::type] == kTypeLabel) {
      *found = true;
      return FR_OK;
    }
    FRESULT res = xdir_next(d, false);
    if (res == FR_NO_FILE) return FR_OK;
    TRY(res);
  }
}

// The existing file or directory path names (not the root).
FRESULT object_find(FATFS* fs, const TCHAR* path, DIR* d, EntrySet* set) {
  // xpath_follow takes the volume from here. On success d->obj is the parent directory, not the
  // object found.
  d->obj.fs = fs;
  PathName name;
  TRY(xpath_follow(d, path, &name, set));
  return name.flags & kNameRoot ? FR_INVALID_NAME : FR_OK;
}

}  // namespace

// For each byte the 16-bit sum is rotated right by one and the byte added: from 0x0001, byte 0x85
// gives 0x8000 + 0 + 0x85 = 0x8085. The two bytes of the stored sum are left out, so it can be
// computed before or after they are filled in. Any other change to a set needs a new sum.
WORD set_checksum(const EntrySet& set) {
  WORD sum = 0;
  for (UINT k = 0; k < set.n; k++) {
    for (UINT i = 0; i < kEntrySize; i++) {
      if (k == 0 && (i == xent::set_sum || i == xent::set_sum + 1)) continue;
      sum = static_cast<WORD>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set.e[k][i]);
    }
  }
  return sum;
}

void xdir_root(DIR* dp, FATFS* fs) {
  // Leaves objsize and stat at 0, which the cursor code takes as a directory without a length that
  // follows its FAT chain.
  dp->obj = {};
  dp->obj.fs = fs;
  dp->obj.sclust = static_cast<DWORD>(fs->dirbase);
}

// Places dp at an entry, which must lie inside the directory. The index is split into clusters to
// hop and a rest: at 128 entries to a cluster, entry 300 is in the third cluster, 2 hops on. sect
// is cleared first, so dp reads as finished if the seek fails.
FRESULT xdir_seek(DIR* dp, DWORD index) {
  FATFS* fs = dp->obj.fs;
  dp->dptr = index;
  dp->sect = 0;
  if (index >= kMaxDirEntries) return FR_INT_ERR;
  if (dp->obj.objsize && static_cast<FSIZE_t>(index) * kEntrySize >= dp->obj.objsize) return FR_INT_ERR;
  DWORD per_cluster = fs->csize * kEntriesPerSector;
  DWORD c = 0;
  TRY(object_cluster(fs, &dp->obj, index / per_cluster, &c));
  return dir_place(dp, c, index);
}

namespace {

// The crossing of a sector's start in an exFAT directory: a contiguous one
// goes on to the next cluster, a sized one ends at its data length.
FRESULT xdir_edge(DIR* dp, DWORD i, bool stretch, DWORD* next) {
  FATFS* fs = dp->obj.fs;
  DWORD per_cluster = fs->csize * kEntriesPerSector;
  bool sized = dp->obj.objsize != 0;  // the root has no length: its chain ends it
  // i is the entry being moved to. The product is made in FSIZE_t before it is compared with the
  // length.
  bool at_end = i >= kMaxDirEntries || (sized && static_cast<FSIZE_t>(i) * kEntrySize >= dp->obj.objsize);
  if (!at_end && i % per_cluster == 0) {
    if (dp->obj.stat == kContiguous) {
      *next = dp->clust + 1;
      // A contiguous run has no FAT entries to follow, so the number itself is checked against the
      // volume.
      if (!cluster_valid(fs, *next)) return FR_INT_ERR;
    } else {
      TRY(fat_next(fs, dp->clust, next));
      if (*next == 0 && sized) return FR_INT_ERR;  // the chain is shorter than the length
      at_end = *next == 0;
    }
  }
  if (!at_end) return FR_OK;
  if (!stretch) {
    dp->sect = 0;
    return FR_NO_FILE;
  }
  // Growth works just from a cluster's end. If the length stops inside a cluster, say at entry 16
  // of 128, a new cluster would not follow on from the entries before it.
  if (i >= kMaxDirEntries || i % per_cluster != 0) return FR_DENIED;
  // The clusters held so far. The root has no length, but i is at a boundary here: entry 256 at
  // 128 to a cluster means 2.
  DWORD n = sized ? clusters_for(fs, dp->obj.objsize) : i / per_cluster;
  TRY(object_stretch(fs, &dp->obj, n, dp->clust, next));
  if (*next == 0) return FR_DENIED;
  // Cleared before the new length is written, as old data in the cluster would otherwise be read
  // as entries.
  TRY(cluster_zero(fs, *next));
  if (sized) {
    dp->obj.objsize += cluster_bytes(fs);
    // The directory's own set in its parent must get the new length, or the added entries would
    // lie past its end at the next visit. Stamp 0 leaves its times and attributes alone.
    TRY(entry_write_back(fs, &dp->obj, 0));
  }
  return FR_OK;
}

}  // namespace

FRESULT xdir_next(DIR* dp, bool stretch) { return dir_step(dp, stretch, xdir_edge); }

// Walks the path from the root, one name at a time. On FR_OK and on FR_NO_FILE dp->obj is the
// directory that holds or would hold the last name, which is what creating, removing and locking
// need. For the root itself set is not filled in, so callers must test kNameRoot first.
FRESULT xpath_follow(DIR* dp, const TCHAR* path, PathName* name, EntrySet* set, DirScan* scan) {
  xdir_root(dp, dp->obj.fs);
  for (;;) {
    TRY(name_parse(&path, name));
    if (name->flags & kNameRoot) return xdir_seek(dp, 0);
    FRESULT res = xdir_find(dp, name, set, name->flags & kNameLast ? scan : nullptr);
    // Just a missing last name may be created; a missing directory on the way is a path error.
    if (res == FR_NO_FILE) return name->flags & kNameLast ? FR_NO_FILE : FR_NO_PATH;
    TRY(res);
    if (name->flags & kNameLast) return FR_OK;
    TRY(xdir_enter(dp, *set));
  }
}

void set_object(FATFS* fs, const EntrySet& s, const DIR& dir, FFOBJID* obj) {
  const BYTE* st = s.e[1];
  obj->fs = fs;
  obj->id = fs->id;
  obj->attr = static_cast<BYTE>(set_attr(s));
  obj->sclust = ld32(st + xent::first_clus);
  obj->objsize = ld64(st + xent::data_len);
  obj->stat = st[xent::flags] & kNoFatChain ? kContiguous : 0;
  // Where the set lies: its directory's cluster, layout and length, and its index there.
  // entry_write_back rebuilds a cursor from these four.
  obj->c_scl = dir.obj.sclust;
  obj->c_stat = dir.obj.stat;
  obj->c_size = dir.obj.objsize;
  obj->c_ofs = s.index;
}

// Builds a complete set in memory, except for its index, which set_register fills in once a place
// is found.
void set_make(FATFS* fs, EntrySet* set, const PathName& name, WORD attr, const FFOBJID& obj, DWORD stamp) {
  UINT names = (name.len + kNameUnits - 1) / kNameUnits;
  set->n = 2 + names;
  std::memset(set->e, 0, sizeof set->e);
  BYTE* f = set->e[0];
  f[xent::type] = kTypeFile;
  f[xent::sec_count] = static_cast<BYTE>(set->n - 1);
  st16(f + xent::attr, attr);
  st32(f + xent::crt_time, stamp);
  st32(f + xent::mod_time, stamp);
  st32(f + xent::acc_time, stamp);
  BYTE* s = set->e[1];
  s[xent::type] = kTypeStream;
  // An object without length has no run, so it is not marked contiguous whatever its stat says.
  s[xent::flags] = static_cast<BYTE>(kAllocPossible | (obj.objsize && obj.stat == kContiguous ? kNoFatChain : 0));
  s[xent::name_len] = static_cast<BYTE>(name.len);
  st16(s + xent::name_hash, name_hash(fs, name.lfn, name.len));
  st64(s + xent::valid_len, obj.objsize);
  st32(s + xent::first_clus, obj.sclust);
  st64(s + xent::data_len, obj.objsize);
  for (UINT i = 0; i < names; i++) set->e[2 + i][xent::type] = kTypeName;
  for (UINT i = 0; i < name.len; i++) st16(set->e[2 + i / kNameUnits] + xent::name + i % kNameUnits * 2, name.lfn[i]);
  std::memcpy(set->name, name.lfn, name.len * sizeof(char16_t));
  set->name_len = name.len;
  // Must stay last, as the sum covers every field written above.
  st16(f + xent::set_sum, set_checksum(*set));
}

FRESULT set_register(DIR* dp, EntrySet* set, const DirScan* scan) {
  // The scan just saves reading: xdir_alloc checks again from there that the entries are free, and
  // grows the directory if too few are.
  TRY(xdir_alloc(dp, set->n, scan && scan->complete ? scan->start() : 0));
  set->index = dp->dptr;
  return set_store(dp, *set);
}

// Brings an object's set up to date with its length, clusters and layout. The whole set is read,
// not just the changed entries, because the checksum runs over all of it. A nonzero stamp also
// marks the file as modified; 0 leaves times and attributes as they are.
FRESULT entry_write_back(FATFS* fs, const FFOBJID* obj, DWORD stamp) {
  DIR d{};
  d.obj.fs = fs;
  d.obj.sclust = obj->c_scl;
  d.obj.stat = obj->c_stat;
  d.obj.objsize = obj->c_size;
  TRY(xdir_seek(&d, obj->c_ofs));
  EntrySet set;
  BYTE* e = nullptr;
  TRY(dir_load(&d, &e));
  UINT count = e[xent::sec_count];
  // The upper bound keeps the loop below inside set.e; the lower one makes sure there is a stream
  // entry to change.
  if (e[xent::type] != kTypeFile || count < 1 || count + 1 > kMaxSet) return FR_INT_ERR;
  set.index = obj->c_ofs;
  set.n = count + 1;
  for (UINT k = 0; k < set.n; k++) {
    if (k > 0) {
      TRY(xdir_next(&d, false));
      TRY(dir_load(&d, &e));
    }
    std::memcpy(set.e[k], e, kEntrySize);
  }
  BYTE* s = set.e[1];
  if (s[xent::type] != kTypeStream) return FR_INT_ERR;
  s[xent::flags] = static_cast<BYTE>(kAllocPossible | (obj->objsize && obj->stat == kContiguous ? kNoFatChain : 0));
  st64(s + xent::valid_len, obj->objsize);
  // An empty object must not go on naming a cluster.
  st32(s + xent::first_clus, obj->objsize ? obj->sclust : 0);
  st64(s + xent::data_len, obj->objsize);
  if (stamp) {
    BYTE* f = set.e[0];
    st16(f + xent::attr, static_cast<WORD>(ld16(f + xent::attr) | AM_ARC));
    st32(f + xent::mod_time, stamp);
    st32(f + xent::acc_time, stamp);
    f[21] = 0;  // the 10 ms part of the modification time
  }
  st16(set.e[0] + xent::set_sum, set_checksum(set));
  return set_store(&d, set);
}

}  // namespace fatfs::exfat

namespace fatfs {

using namespace exfat;

FRESULT exfat_opendir(DIR* dp, FATFS* fs, const TCHAR* path) {
  DIR d{};
  d.obj.fs = fs;
  PathName name;
  EntrySet set;
  FRESULT res = xpath_follow(&d, path, &name, &set);
  if (res == FR_NO_FILE) return FR_NO_PATH;
  TRY(res);
  if (!(name.flags & kNameRoot)) {
    // xdir_enter replaces d.obj, so the parent's cluster has to be saved first. Together with the
    // set's index it identifies the lock, and exfat_unlink and exfat_rename ask with the same
    // pair.
    DWORD parent = d.obj.sclust;
    TRY(xdir_enter(&d, set));
    TRY(lock_take(fs, parent, set.index, false));
    d.lock_sclust = parent;
    d.lock_index = set.index;
    d.locked = 1;
  }
  d.obj.id = fs->id;
  d.obj.attr = AM_DIR;
  res = xdir_seek(&d, 0);
  if (res != FR_OK) {
    // d is dropped here without reaching the caller, so nobody else could release the lock.
    if (d.locked) lock_release(fs, d.lock_sclust, d.lock_index, false);
    return res;
  }
  *dp = d;
  return FR_OK;
}

FRESULT exfat_readdir(DIR* dp, FILINFO* fno) {
  EntrySet set;
  for (;;) {
    // The end is reported as FR_OK with no new entry in fno.
    if (dp->sect == 0) return FR_OK;
    FRESULT res = set_next(dp, &set);
    if (res == FR_NO_FILE) return FR_OK;
    TRY(res);
    // Steps off the set's last entry for the next call. Reaching the end here is no error: this
    // set is still returned, and the cleared sect ends the next call.
    res = xdir_next(dp, false);
    if (res != FR_OK && res != FR_NO_FILE) return res;
    // A name too long for the buffer in UTF-8 could not be opened by it.
    if (utf16_to_utf8(set.name, set.name_len, fno->fname, sizeof fno->fname)) break;
    // The directory may end before another name is found, and then fname must not hold part of
    // this one.
    fno->fname[0] = 0;
  }
  info_fill(set, fno);
  return FR_OK;
}

FRESULT exfat_stat(FATFS* fs, const TCHAR* path, FILINFO* fno) {
  DIR d{};
  EntrySet set;
  TRY(object_find(fs, path, &d, &set));
  // Without fno the call just tells whether the path exists.
  if (!fno) return FR_OK;
  if (!utf16_to_utf8(set.name, set.name_len, fno->fname, sizeof fno->fname)) fno->fname[0] = 0;
  info_fill(set, fno);
  return FR_OK;
}

FRESULT exfat_mkdir(FATFS* fs, const TCHAR* path) {
  DIR d{};
  d.obj.fs = fs;
  PathName name;
  EntrySet set;
  DirScan scan;
  FRESULT res = xpath_follow(&d, path, &name, &set, &scan);
  if (res == FR_OK) return name.flags & kNameRoot ? FR_INVALID_NAME : FR_EXIST;
  if (res != FR_NO_FILE) return res;
  FFOBJID obj{};
  TRY(cluster_take(fs, 0, &obj.sclust));
  if (obj.sclust == 0) return FR_DENIED;
  // A single cluster is always a run of its own.
  obj.stat = kContiguous;
  obj.objsize = cluster_bytes(fs);
  // Hints go by first cluster, so one left from an earlier directory there would start look-ups in
  // the wrong place.
  hint_drop(fs, obj.sclust);
  // Zeroed entries make an empty directory, so this comes before any set points to the cluster.
  res = cluster_zero(fs, obj.sclust);
  if (res == FR_OK) {
    set_make(fs, &set, name, AM_DIR, obj, get_fattime());
    res = set_register(&d, &set, &scan);
  }
  if (res != FR_OK) {
    (void)object_free(fs, obj.sclust, kContiguous, 1);
    return res;
  }
  return fs_sync(fs);
}

FRESULT exfat_unlink(FATFS* fs, const TCHAR* path) {
  DIR d{};
  EntrySet set;
  TRY(object_find(fs, path, &d, &set));
  if (lock_held(fs, d.obj.sclust, set.index)) return FR_LOCKED;
  WORD attr = set_attr(set);
  if (attr & AM_RDO) return FR_DENIED;
  FFOBJID obj{};
  set_object(fs, set, d, &obj);
  if (attr & AM_DIR) {
    // A copy, because d must stay in the parent for set_store below.
    DIR sub = d;
    TRY(xdir_enter(&sub, set));
    bool empty = false;
    TRY(xdir_empty(&sub, &empty));
    if (!empty) return FR_DENIED;
  }
  // Clearing the in-use bit, as from 0x85 to 0x05, frees the entries for reuse. The checksum is
  // left as it is, since unused entries are not read as a set.
  for (UINT k = 0; k < set.n; k++) set.e[k][xent::type] &= static_cast<BYTE>(~kTypeInUse);
  // Done before the clusters are freed: if freeing fails, space is lost, but no set in use points
  // to clusters that another file may get.
  TRY(set_store(&d, set));
  if (attr & AM_DIR) hint_drop(fs, obj.sclust);
  // An entry pointing outside the volume goes without its clusters.
  if (cluster_valid(fs, obj.sclust)) TRY(object_free(fs, obj.sclust, obj.stat, clusters_for(fs, obj.objsize)));
  return fs_sync(fs);
}

// As the FAT rename: the source's set goes first, then the target's set
// takes its clusters and length, then the target's old clusters are freed.
FRESULT exfat_rename(FATFS* fs, const TCHAR* path_old, const TCHAR* path_new) {
  DIR src{};
  EntrySet moved;
  TRY(object_find(fs, path_old, &src, &moved));
  if (lock_held(fs, src.obj.sclust, moved.index)) return FR_LOCKED;
  if (set_attr(moved) & AM_DIR) return FR_DENIED;
  FFOBJID obj{};
  set_object(fs, moved, src, &obj);
  DIR dst{};
  dst.obj.fs = fs;
  PathName name;
  EntrySet set;
  DirScan scan;
  FRESULT res = xpath_follow(&dst, path_new, &name, &set, &scan);
  if (res == FR_OK) {
    if (name.flags & kNameRoot) return FR_INVALID_NAME;
    // The new path leads to the source's own set. Going on would remove the set and then free the
    // clusters it still needs.
    if (dst.obj.sclust == src.obj.sclust && set.index == moved.index) return FR_OK;
    if (lock_held(fs, dst.obj.sclust, set.index)) return FR_LOCKED;
    if (set_attr(set) & AM_DIR) return FR_EXIST;
    if (set_attr(set) & AM_RDO) return FR_DENIED;
  } else if (res != FR_NO_FILE) {
    return res;
  }
  const bool replace = res == FR_OK;
  FFOBJID old{};
  // Taken now, because the target's stream entry is overwritten below and its old clusters would
  // then be unknown.
  if (replace) set_object(fs, set, dst, &old);
  // A copy is marked unused, as moved still supplies the fields for the target.
  EntrySet gone = moved;
  for (UINT k = 0; k < gone.n; k++) gone.e[k][xent::type] &= static_cast<BYTE>(~kTypeInUse);
  TRY(set_store(&src, gone));
  if (replace) {
    std::memcpy(set.e[1] + xent::flags, moved.e[1] + xent::flags, 1);
    std::memcpy(set.e[1] + xent::valid_len, moved.e[1] + xent::valid_len, 8);
    // Twelve bytes: the 4 of the first cluster and the 8 of the data length behind it.
    std::memcpy(set.e[1] + xent::first_clus, moved.e[1] + xent::first_clus, 12);
    st16(set.e[0] + xent::attr, static_cast<WORD>(set_attr(moved) | AM_ARC));
    // Eight bytes: the modification and access times, 4 each. The target keeps its own name and
    // creation time.
    std::memcpy(set.e[0] + xent::mod_time, moved.e[0] + xent::mod_time, 8);
    set.e[0][21] = moved.e[0][21];  // the 10 ms part of the modification time
    st16(set.e[0] + xent::set_sum, set_checksum(set));
    TRY(set_store(&dst, set));
  } else {
    set_make(fs, &set, name, set_attr(moved), obj, ld32(moved.e[0] + xent::mod_time));
    // The scan was made before the source's set was removed, which can only have added free
    // entries, so its place still holds.
    TRY(set_register(&dst, &set, &scan));
  }
  if (replace && cluster_valid(fs, old.sclust))
    TRY(object_free(fs, old.sclust, old.stat, clusters_for(fs, old.objsize)));
  return fs_sync(fs);
}

FRESULT exfat_getlabel(FATFS* fs, TCHAR* label, DWORD* vsn) {
  if (label) {
    label[0] = 0;
    DIR d{};
    bool found = false;
    TRY(label_find(fs, &d, &found));
    if (found) {
      BYTE* e = nullptr;
      TRY(dir_load(&d, &e));
      char16_t text[kLabelUnits];
      // Limits the length read from the disk to what text can hold.
      UINT n = std::min<UINT>(e[xent::label_len], kLabelUnits);
      for (UINT i = 0; i < n; i++) text[i] = ld16(e + xent::label + 2 * i);
      // 34 bytes hold the longest label: 11 units of at most 3 bytes in UTF-8, and the closing
      // zero. The caller's buffer must be that large.
      if (!utf16_to_utf8(text, n, label, 34)) label[0] = 0;
    }
  }
  if (vsn) {
    TRY(window_move(fs, fs->volbase));
    *vsn = ld32(fs->win + xbpb::vol_serial);
  }
  return FR_OK;
}

FRESULT exfat_setlabel(FATFS* fs, const TCHAR* label) {
  char16_t text[kLabelUnits];
  UINT n = 0;
  while (*label) {
    char32_t c = 0;
    if (!utf8_next(&label, &c) || c < 0x20 || c == 0x7F ||
        (c < 0x80 && std::strchr("\"*/:<>?\\|", static_cast<int>(c)))) {
      return FR_INVALID_NAME;
    }
    UINT units = c >= 0x10000 ? 2 : 1;
    // Counted before anything is stored, so a character of two units is refused whole and not cut
    // in half.
    if (n + units > kLabelUnits) return FR_INVALID_NAME;
    if (units == 2) {
      // U+1F600 less 0x10000 is 0xF600: its upper bits, 0x3D, give 0xD83D and its lower ten,
      // 0x200, give 0xDE00.
      text[n++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      text[n++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      text[n++] = static_cast<char16_t>(c);
    }
  }
  while (n > 0 && text[n - 1] == ' ') n--;
  // Trailing spaces have been trimmed, so a label of spaces alone has become empty and removes the
  // label instead of failing here.
  if (n > 0 && text[0] == ' ') return FR_INVALID_NAME;
  DIR d{};
  bool found = false;
  TRY(label_find(fs, &d, &found));
  if (n == 0 && !found) return FR_OK;
  // A label cleared earlier counts as a free entry, so its place can be used again. The root may
  // grow by a cluster here.
  if (!found) TRY(xdir_alloc(&d, 1));
  BYTE* e = nullptr;
  TRY(dir_load(&d, &e));
  // Clears what the entry held before, so a shorter label leaves no units of a longer one behind
  // it.
  std::memset(e, 0, kEntrySize);
  // No label: the entry stays, marked unused.
  e[xent::type] = n ? kTypeLabel : static_cast<BYTE>(kTypeLabel & ~kTypeInUse);
  e[xent::label_len] = static_cast<BYTE>(n);
  for (UINT i = 0; i < n; i++) st16(e + xent::label + 2 * i, text[i]);
  fs->wflag = 1;
  return fs_sync(fs);
}

}  // namespace fatfs
