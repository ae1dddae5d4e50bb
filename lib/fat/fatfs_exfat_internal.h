// Shared by the exFAT source files only: on-disk layout, the up-case table,
// the allocation bitmap, directory cursors and entry sets.
#pragma once

#include <vector>

#include "fatfs_internal.h"

namespace fatfs::exfat {

// Directory entry types (bit 7 set: in use).
constexpr BYTE kTypeEnd = 0x00;
constexpr BYTE kTypeInUse = 0x80;
constexpr BYTE kTypeBitmap = 0x81;
constexpr BYTE kTypeUpcase = 0x82;
constexpr BYTE kTypeLabel = 0x83;
constexpr BYTE kTypeFile = 0x85;
constexpr BYTE kTypeStream = 0xC0;
constexpr BYTE kTypeName = 0xC1;

// Stream extension flags.
constexpr BYTE kAllocPossible = 0x01;
constexpr BYTE kNoFatChain = 0x02;

constexpr UINT kNameUnits = 15;             // UTF-16 units per name entry
constexpr UINT kMaxSet = 20;                // file + stream + 17 names + room for extras
constexpr DWORD kMaxDirEntries = 0x800000;  // 256 MiB of entries
constexpr UINT kLabelUnits = 11;

// Byte offsets in exFAT directory entries.
namespace xent {
constexpr UINT type = 0;
constexpr UINT sec_count = 1;  // file entry
constexpr UINT set_sum = 2;
constexpr UINT attr = 4;
constexpr UINT crt_time = 8;  // 32-bit FAT stamps
constexpr UINT mod_time = 12;
constexpr UINT acc_time = 16;
constexpr UINT flags = 1;  // stream entry
constexpr UINT name_len = 3;
constexpr UINT name_hash = 4;
constexpr UINT valid_len = 8;
constexpr UINT first_clus = 20;  // stream, bitmap and up-case entries
constexpr UINT data_len = 24;
constexpr UINT name = 2;       // name entry
constexpr UINT up_sum = 4;     // up-case entry
constexpr UINT label_len = 1;  // label entry
constexpr UINT label = 2;
}  // namespace xent

// Byte offsets in the exFAT boot sector.
namespace xbpb {
constexpr UINT must_be_zero = 11;  // 53 bytes
constexpr UINT part_offset = 64;
constexpr UINT vol_length = 72;
constexpr UINT fat_offset = 80;
constexpr UINT fat_length = 84;
constexpr UINT heap_offset = 88;
constexpr UINT clus_count = 92;
constexpr UINT root_clus = 96;
constexpr UINT vol_serial = 100;
constexpr UINT fs_rev = 104;
constexpr UINT vol_flags = 106;
constexpr UINT bps_shift = 108;
constexpr UINT spc_shift = 109;
constexpr UINT num_fats = 110;
constexpr UINT drive_sel = 111;
constexpr UINT pct_in_use = 112;
}  // namespace xbpb

inline uint64_t ld64(const BYTE* p) { return ld32(p) | static_cast<uint64_t>(ld32(p + 4)) << 32; }
inline void st64(BYTE* p, uint64_t v) {
  st32(p, static_cast<DWORD>(v));
  st32(p + 4, static_cast<DWORD>(v >> 32));
}

// ---- Up-case table and names (fatfs_exfat_volume.cpp) ----

// The volume's up-case of c.
char16_t upcase(const FATFS* fs, char16_t c);
bool names_match(const FATFS* fs, const char16_t* a, UINT alen, const char16_t* b, UINT blen);
WORD name_hash(const FATFS* fs, const char16_t* s, UINT len);
// Our own table, in its compressed on-disk form.
void upcase_table_make(std::vector<BYTE>* out);
DWORD upcase_table_sum(const BYTE* data, size_t n, DWORD sum);

// ---- Clusters (fatfs_exfat_volume.cpp) ----

inline DWORD clusters_for(const FATFS* fs, FSIZE_t bytes) {
  return static_cast<DWORD>((bytes + cluster_bytes(fs) - 1) / cluster_bytes(fs));
}
// Takes a free cluster from the bitmap, trying want first; 0 when full.
FRESULT cluster_take(FATFS* fs, DWORD want, DWORD* got);
// Frees the n clusters of an object (run or chain).
FRESULT object_free(FATFS* fs, DWORD sclust, BYTE stat, DWORD n);
// Checks an object's clusters against the n its length needs.
FRESULT object_check(FATFS* fs, DWORD sclust, BYTE stat, DWORD n);
// Adds a cluster after the object's n clusters (last the n-th, 0 for none),
// turning a run into a chain when it cannot grow in place. *added 0: full.
FRESULT object_stretch(FATFS* fs, FFOBJID* obj, DWORD n, DWORD last, DWORD* added);
// The cluster of index idx of an object with n clusters.
FRESULT object_cluster(FATFS* fs, const FFOBJID* obj, DWORD idx, DWORD* out);

// ---- Directories (fatfs_exfat_dir.cpp) ----

// An entry set read from a directory.
struct EntrySet {
  BYTE e[kMaxSet][kEntrySize];
  UINT n;       // entries
  DWORD index;  // of the file entry
  char16_t name[FF_MAX_LFN + 1];
  UINT name_len;
};

WORD set_checksum(const EntrySet& set);
// Positions dp at entry index (FR_INT_ERR past the directory's length).
FRESULT xdir_seek(DIR* dp, DWORD index);
// Moves to the next entry: FR_NO_FILE at the end, or with stretch a new zeroed
// cluster (FR_DENIED when full).
FRESULT xdir_next(DIR* dp, bool stretch);
// Prepares dp for the root directory.
void xdir_root(DIR* dp, FATFS* fs);

}  // namespace fatfs::exfat

namespace fatfs::exfat {

// Resolves path (past the drive) from the root like path_follow; on a match
// set holds the entry set and dp the directory that has it.
FRESULT xpath_follow(DIR* dp, const TCHAR* path, PathName* name, EntrySet* set, DirScan* scan = nullptr);
// Builds the entry set of a new object.
void set_make(FATFS* fs, EntrySet* set, const PathName& name, WORD attr, const FFOBJID& obj, DWORD stamp);
// Adds set to directory dp (set->index tells where; scan: what the look-up
// of its name saw).
FRESULT set_register(DIR* dp, EntrySet* set, const DirScan* scan);
// Writes obj's first cluster, flags and length into its entry set (found by
// obj->c_*), with stamp 0 leaving the times alone.
FRESULT entry_write_back(FATFS* fs, const FFOBJID* obj, DWORD stamp);
inline WORD set_attr(const EntrySet& s) { return ld16(s.e[0] + xent::attr); }
// The object a set describes, inside directory dir.
void set_object(FATFS* fs, const EntrySet& s, const DIR& dir, FFOBJID* obj);

}  // namespace fatfs::exfat
