// Shared by the library's source files only: on-disk layout, the sector
// window, FAT access, cluster chains, open-object locks, names and directory
// cursors.
#pragma once

#include <cstring>
#include <vector>

#include "fatfs.h"

// Returns from the calling function when expr fails.
#define TRY(expr)                           \
  do {                                      \
    FRESULT try_res_ = (expr);              \
    if (try_res_ != FR_OK) return try_res_; \
  } while (0)

namespace fatfs {

constexpr UINT kSectorSize = 512;
constexpr LBA_t kNoSector = ~LBA_t{0};
constexpr DWORD kUnknown = 0xFFFFFFFF;
constexpr FSIZE_t kMaxFileSize = 0xFFFFFFFF;
constexpr BYTE kFileModified = 0x40;       // FIL::flag: entry needs writing
constexpr DWORD kMaxDirEntries = 0x10000;  // 2 MiB of 32-byte entries
constexpr UINT kEntrySize = 32;
constexpr UINT kEntriesPerSector = kSectorSize / kEntrySize;
constexpr UINT kMaxLfnEntries = 20;  // 255 units, 13 per entry
constexpr int kMaxLocks = 32;

// Directory entry attributes beyond the public ones.
constexpr BYTE kAttrVolume = 0x08;
constexpr BYTE kAttrLfn = 0x0F;
constexpr BYTE kAttrMask = 0x3F;
constexpr BYTE kEntryDeleted = 0xE5;
constexpr BYTE kLfnLast = 0x40;

// Byte offsets in a 32-byte directory entry.
namespace ent {
constexpr UINT name = 0;  // 11 bytes: 8 + 3, space padded
constexpr UINT attr = 11;
constexpr UINT nt_case = 12;  // 0x08 base in lower case, 0x10 extension
constexpr UINT crt_time = 14;
constexpr UINT crt_date = 16;
constexpr UINT acc_date = 18;
constexpr UINT clus_hi = 20;
constexpr UINT wrt_time = 22;
constexpr UINT wrt_date = 24;
constexpr UINT clus_lo = 26;
constexpr UINT size = 28;
// Long-name entry.
constexpr UINT lfn_ord = 0;
constexpr UINT lfn_sum = 13;
}  // namespace ent

// Byte offsets in a boot sector.
namespace bpb {
constexpr UINT jump = 0;
constexpr UINT oem = 3;
constexpr UINT bytes_per_sec = 11;
constexpr UINT sec_per_clus = 13;
constexpr UINT rsvd_secs = 14;
constexpr UINT num_fats = 16;
constexpr UINT root_ents = 17;
constexpr UINT tot_sec16 = 19;
constexpr UINT media = 21;
constexpr UINT fat_sz16 = 22;
constexpr UINT sec_per_trk = 24;
constexpr UINT num_heads = 26;
constexpr UINT hidd_sec = 28;
constexpr UINT tot_sec32 = 32;
// FAT12/16 extended fields.
constexpr UINT drv_num = 36;
constexpr UINT boot_sig = 38;
constexpr UINT vol_id = 39;
constexpr UINT vol_lab = 43;
constexpr UINT fil_sys_type = 54;
// FAT32 fields.
constexpr UINT fat_sz32 = 36;
constexpr UINT ext_flags = 40;
constexpr UINT fs_ver = 42;
constexpr UINT root_clus = 44;
constexpr UINT fs_info = 48;
constexpr UINT bk_boot = 50;
constexpr UINT drv_num32 = 64;
constexpr UINT boot_sig32 = 66;
constexpr UINT vol_id32 = 67;
constexpr UINT vol_lab32 = 71;
constexpr UINT fil_sys_type32 = 82;
constexpr UINT signature = 510;  // 0x55 0xAA
}  // namespace bpb

// FAT32 FSInfo sector.
namespace fsi {
constexpr UINT lead_sig = 0;     // 0x41615252
constexpr UINT struc_sig = 484;  // 0x61417272
constexpr UINT free_count = 488;
constexpr UINT nxt_free = 492;
constexpr UINT trail_sig = 508;  // 0xAA550000
}  // namespace fsi

// Master boot record.
constexpr UINT kMbrTable = 446;
constexpr UINT kMbrEntrySize = 16;

inline WORD ld16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }
inline DWORD ld32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}
inline void st16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
inline void st32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// ---- Volumes (fatfs_volume.cpp) ----

// Takes a leading "N:" off *path: the volume number, or -1 for a bad drive.
int volume_parse(const TCHAR** path);
// Makes sure the volume of *path is mounted; *path is left past the drive.
FRESULT volume_find(const TCHAR** path, FATFS** fs, bool write);
// Forgets the mount of the registered volumes on partition pt of the drive
// (every partition for pt -1) after mkfs or fdisk rewrote it: their handles
// become invalid.
void volume_drop_drive(BYTE pdrv, int pt);

// Forgets the clean copies of sectors about to be written other than through
// the window (the window's own writes keep them up to date).
void cache_forget(BYTE pdrv, LBA_t sect, UINT count);

FRESULT window_sync(FATFS* fs);
FRESULT window_move(FATFS* fs, LBA_t sect);
// Takes the window for a sector about to be wholly rewritten: no read, zeroed.
FRESULT window_claim(FATFS* fs, LBA_t sect);
// Window, FSInfo and the drive's own cache.
FRESULT fs_sync(FATFS* fs);

inline bool cluster_valid(const FATFS* fs, DWORD clst) { return clst >= 2 && clst < fs->n_fatent; }
inline LBA_t cluster_sector(const FATFS* fs, DWORD clst) {
  return fs->database + static_cast<LBA_t>(clst - 2) * fs->csize;
}
inline DWORD cluster_bytes(const FATFS* fs) { return static_cast<DWORD>(fs->csize) * kSectorSize; }

FRESULT fat_get(FATFS* fs, DWORD clst, DWORD* val);
FRESULT fat_put(FATFS* fs, DWORD clst, DWORD val);
// The cluster after clst: *next is 0 at the end of the chain; a free, bad or
// out-of-range link is FR_INT_ERR.
FRESULT fat_next(FATFS* fs, DWORD clst, DWORD* next);
// fat_next for a file's own chain, through the file's own FAT window.
FRESULT file_fat_next(FIL* fp, DWORD clst, DWORD* next);
// Counts the clusters of a chain, failing on a loop or a broken link.
FRESULT chain_length(FATFS* fs, DWORD sclust, DWORD* count);
// Links a free cluster after clst (0: starts a new chain). *added is 0 when
// the volume is full.
FRESULT chain_stretch(FATFS* fs, DWORD clst, DWORD* added);
// Frees the chain from clst on; a non-zero prev becomes the chain's end.
FRESULT chain_remove(FATFS* fs, DWORD clst, DWORD prev);
FRESULT cluster_zero(FATFS* fs, DWORD clst);

// A handle's volume, if the handle is open on the current mount.
FRESULT object_validate(const FFOBJID* obj, FATFS** fs);

// Open-object locks, keyed by the location of the object's directory entry.
FRESULT lock_take(FATFS* fs, DWORD dir_sclust, DWORD index, bool write);
void lock_release(FATFS* fs, DWORD dir_sclust, DWORD index, bool write);
bool lock_held(const FATFS* fs, DWORD dir_sclust, DWORD index);

// ---- Names (fatfs_name.cpp) ----

constexpr BYTE kNameLoss = 0x01;  // the 8.3 name lost characters: needs a ~N tail
constexpr BYTE kNameLfn = 0x02;   // the name needs long-name entries
constexpr BYTE kNameLast = 0x04;  // the last segment of the path
constexpr BYTE kNameRoot = 0x80;  // the path named the root directory

// One path segment.
struct PathName {
  char16_t lfn[FF_MAX_LFN + 1];  // as written, UTF-16, 0-terminated
  UINT len;
  BYTE sfn[11];  // its 8.3 form, before any ~N tail
  BYTE flags;
};

// Decodes one UTF-8 character; false on a malformed sequence.
bool utf8_next(const char** s, char32_t* cp);
// Encodes UTF-16 as UTF-8 with a terminator; false if it does not fit in
// size bytes or holds a lone surrogate.
bool utf16_to_utf8(const char16_t* s, UINT len, char* out, UINT size);
// Whether a stored long name, or an 8.3 entry name, could be opened again by
// the name it lists (no reserved character, no trailing dot or space, no lone
// surrogate): names that could not are not listed.
bool name_listable(const char16_t* s, UINT len);
bool sfn_listable(const BYTE* sfn);
char16_t cp437_to_unicode(BYTE c);
char16_t name_fold(char16_t c);  // upper case for ASCII and Latin-1
bool name_equal(const char16_t* a, UINT alen, const char16_t* b, UINT blen);

// Takes the next segment off *path, skipping separators before and after it.
// FR_INVALID_NAME for reserved characters, "." and "..", bad UTF-8 and names
// too long; a path with no segment left gives kNameRoot.
FRESULT name_parse(const TCHAR** path, PathName* name);
// An 8.3 entry name as "NAME.EXT" in UTF-16; nt_case lower-cases the parts
// its bits name. Returns the length (at most 12).
UINT sfn_to_utf16(const BYTE* sfn, BYTE nt_case, char16_t* out);
BYTE sfn_checksum(const BYTE* sfn);

// ---- Directories (fatfs_dir.cpp) ----

// Positions the cursor at entry index of the directory starting at dp->obj.sclust.
FRESULT dir_seek(DIR* dp, DWORD index);
// Moves to the next entry: FR_NO_FILE past the end, or with stretch a new
// zeroed cluster (FR_DENIED when the directory cannot grow).
FRESULT dir_next(DIR* dp, bool stretch);
// The current entry, loaded into the window.
FRESULT dir_load(DIR* dp, BYTE** entry);
// Puts the cursor at entry index, which lies in cluster clst.
inline FRESULT dir_place(DIR* dp, DWORD clst, DWORD index) {
  const FATFS* fs = dp->obj.fs;
  dp->dptr = index;
  dp->clust = clst;
  dp->sect = cluster_sector(fs, clst) + index % (fs->csize * kEntriesPerSector) / kEntriesPerSector;
  return FR_OK;
}
// A directory kind's crossing into the sector that entry i begins: *next
// gets the cluster when i begins one (0 otherwise), grown with stretch.
using DirEdge = FRESULT (*)(DIR* dp, DWORD i, bool stretch, DWORD* next);
// Moves the cursor to the next entry, asking edge at each sector's start.
FRESULT dir_step(DIR* dp, bool stretch, DirEdge edge);
// What the look-up of a name saw on its way through the directory, so that
// creating the name needs no second pass: the first run of free entries long
// enough for it, and the "~N" tails in use for its 8.3 form.
struct DirScan {
  UINT need = 0;                // free entries wanted in a row
  DWORD run = 0;                // free entries in a row so far
  DWORD last = 0;               // index of the last entry seen
  DWORD free_first = kUnknown;  // where the first long enough run starts
  DWORD tail_first = kUnknown;  // the free run at the directory's end
  const BYTE* sfn = nullptr;    // 8.3 form whose tails are gathered
  std::vector<DWORD> tails;
  std::vector<std::pair<DWORD, DWORD>>* runs = nullptr;  // gathers every free run that ends
  bool complete = false;                                 // every entry was seen (the name is absent)
  DWORD start() const { return free_first != kUnknown ? free_first : tail_first != kUnknown ? tail_first : 0; }
};

// Look-up hints: where the last look-up in directory sclust ended (0 none).
void hints_clear(FATFS* fs);
DWORD hint_get(const FATFS* fs, DWORD sclust);
void hint_put(FATFS* fs, DWORD sclust, DWORD index);
// Forgets the hint of directory sclust: a directory removed or made anew on
// that cluster has no look-up behind it. (A stale hint past a new
// directory's end would have a create put its entries behind the end
// marker, where no look-up from the start finds them.)
void hint_drop(FATFS* fs, DWORD sclust);

// Resolves path (past the drive) from the root: FR_OK with dp at the entry
// found (or kNameRoot in name->flags); FR_NO_FILE with dp being the directory
// that would hold the last segment; FR_NO_PATH when a directory on the way
// is missing. A scan given gathers what a create of the last segment needs.
FRESULT path_follow(DIR* dp, const TCHAR* path, PathName* name, DirScan* scan = nullptr);
// Adds the entries for name to directory dp (scan: what its look-up saw);
// dp is left at the new 8.3 entry (zeroed but for the name).
FRESULT dir_register(DIR* dp, PathName* name, DirScan* scan = nullptr);
// Marks the entry dp is at, and its long-name entries, deleted.
FRESULT dir_remove(DIR* dp);
// Finds n free entries in a row from entry start on, growing the directory
// when needed; dp is left at the first.
FRESULT dir_alloc(DIR* dp, UINT n, DWORD start = 0);

DWORD entry_cluster(const FATFS* fs, const BYTE* entry);
void entry_set_cluster(BYTE* entry, DWORD clst);
void entry_stamp(BYTE* entry, UINT time_ofs, UINT date_ofs, DWORD stamp);
// Root directory start: 0 for the fixed FAT12/16 root, its cluster on FAT32.
DWORD root_cluster(const FATFS* fs);

// ---- Directory indexes (fatfs_dir_index.cpp) ----

// What the library keeps of a recently searched directory, so that look-ups,
// creates and seeks in a large one read a sector or two rather than all of
// it: every name (long and 8.3) hashed to the position of its entries, its
// cluster chain as far as walked, and where its free entries are. A position found through it is always checked against
// the entries themselves, so a stale one costs a read, never a wrong answer; a name it lacks would be missed, so every
// entry written goes through it and whatever it cannot follow drops the directory's record.
struct DirIndex {
  const FATFS* fs = nullptr;  // null: record free
  WORD id = 0;                // the mount it belongs to
  DWORD sclust = 0;
  DWORD used = 0;      // for dropping the least recently used
  bool whole = false;  // too large to hash: searched entry by entry
  size_t keys = 0;
  size_t gone = 0;            // slots of erased names
  std::vector<DWORD> slots;   // open addressing: entry << 16 | hash tag
  std::vector<DWORD> chain;   // clusters from sclust on
  std::vector<DWORD> sorted;  // the same in order of number: a freed cluster is looked up, not searched for
  // Free entries: runs of them inside the directory (as many as are
  // remembered: a run forgotten is only space left unused until the next
  // build), and where the free run at its end starts (its end itself when
  // none).
  std::vector<std::pair<DWORD, DWORD>> holes;  // start, length
  DWORD tail = 0;
};

struct IndexProbe {
  size_t pos;
  size_t left;
  DWORD tag;
};

// Hash of a name as look-ups compare it (folded).
DWORD name_hash(const char16_t* s, UINT len);
// The record of directory sclust on this mount, or null.
DirIndex* index_find(const FATFS* fs, DWORD sclust);
// A new empty record with room for keys names (whole when that is beyond
// the budget), dropping least recently used ones.
DirIndex* index_open(const FATFS* fs, DWORD sclust, size_t keys);
void index_drop(const FATFS* fs, DWORD sclust);
void index_drop_volume(const FATFS* fs);
// Drops the record of any directory whose chain holds clst (being freed).
void index_drop_cluster(const FATFS* fs, DWORD clst);
// Adds a name at entry first; false when the table is too full (or whole):
// the caller then drops the record.
bool index_insert(DirIndex* ix, DWORD hash, DWORD first);
void index_erase(DirIndex* ix, DWORD hash, DWORD first);
// The positions of names with this hash, one per index_next, kUnknown at the end.
IndexProbe index_probe(const DirIndex* ix, DWORD hash);
DWORD index_next(const DirIndex* ix, IndexProbe* probe);
// Entries start..start+n-1 became free, or were taken.
void index_free(DirIndex* ix, DWORD start, DWORD n);
void index_take(DirIndex* ix, DWORD start, DWORD n);
// The first remembered run of at least n free entries inside the directory:
// its start and length, or kUnknown (then the end's run).
std::pair<DWORD, DWORD> index_hole(const DirIndex* ix, DWORD n);
// Cluster number hops along the directory's chain.
FRESULT index_cluster(DirIndex* ix, FATFS* fs, DWORD hops, DWORD* clst);

// ---- exFAT (fatfs_exfat_*.cpp) ----

constexpr BYTE kContiguous = 2;  // FFOBJID::stat: no FAT chain
constexpr FSIZE_t kMaxExfatFileSize = FSIZE_t{1} << 40;

inline bool is_exfat(const FATFS* fs) { return fs->fs_type == FS_EXFAT; }
inline FSIZE_t max_file_size(const FATFS* fs) { return is_exfat(fs) ? kMaxExfatFileSize : kMaxFileSize; }

// Derives the exFAT layout from the boot sector in the window at base, then
// finds the allocation bitmap and loads the up-case table of volume vol.
FRESULT exfat_layout(FATFS* fs, int vol, LBA_t base, LBA_t drive_sectors);
// Forgets the up-case table of volume vol.
void exfat_forget(int vol);
// Counts the free clusters in the bitmap into fs->free_clst.
FRESULT exfat_count_free(FATFS* fs);
// The file's cluster of index idx, growing it at its end with grow (*out 0
// when the volume is full).
FRESULT exfat_file_cluster(FIL* fp, DWORD idx, bool grow, DWORD* out);
// The public calls on an exFAT volume (path past the drive).
FRESULT exfat_open(FIL* fp, FATFS* fs, const TCHAR* path, BYTE mode, bool exclusive);
FRESULT exfat_truncate(FIL* fp);
FRESULT exfat_sync_entry(FIL* fp);
FRESULT exfat_opendir(DIR* dp, FATFS* fs, const TCHAR* path);
FRESULT exfat_readdir(DIR* dp, FILINFO* fno);
FRESULT exfat_stat(FATFS* fs, const TCHAR* path, FILINFO* fno);
FRESULT exfat_mkdir(FATFS* fs, const TCHAR* path);
FRESULT exfat_unlink(FATFS* fs, const TCHAR* path);
FRESULT exfat_rename(FATFS* fs, const TCHAR* path_old, const TCHAR* path_new);
FRESULT exfat_getlabel(FATFS* fs, TCHAR* label, DWORD* vsn);
FRESULT exfat_setlabel(FATFS* fs, const TCHAR* label);
// Makes an exFAT file system of size sectors at base on drive pdrv; csize 0
// picks the cluster size by the volume's size.
FRESULT exfat_mkfs(BYTE pdrv, LBA_t base, LBA_t size, DWORD csize, DWORD align);

}  // namespace fatfs
