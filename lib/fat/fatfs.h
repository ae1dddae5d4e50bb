// FAT file system (FAT12, FAT16, FAT32 with long names, and exFAT) on the
// memory card's partitions, offering the FatFs-style calls, names and result
// codes the firmware's storage code is written against.
//
// How it works. Each volume ("0:", "1:") is a FATFS record owned by the caller
// and registered with f_mount; the volume-to-partition table VolToPart says
// which physical drive and MBR partition it lives on. The first call that needs
// the volume mounts it: it reads the boot sector, checks the BIOS parameter
// block against the drive's size and derives the layout (FAT area, root
// directory, data area, cluster count and so the FAT type). A volume has one
// 512-byte sector window: FAT entries, directory entries and partial data
// sectors are read into it and changed there, and a dirty window is written
// back (to every FAT copy when it holds a FAT sector) before another sector is
// loaded and on every sync. Each open file also has a FAT window of its own,
// only for following its chain (the volume's window, when it holds the sector,
// is newer and wins; the file's copy is dropped whenever the file changes its
// own chain). Whole data sectors of a file move straight between the caller's
// buffer and the disk, in one call over as many clusters as lie in a row.
// Directory entries are 32-byte records read through the window; a long name
// is a run of VFAT entries stored before its 8.3 entry and tied to it by a
// checksum; names are looked up ignoring letter case and stored as written. A
// look-up starts where the last one in the same folder ended (a few folders
// are remembered) and wraps round, and the look-up before a create notes the
// free entries and 8.3 tails it passes, so the create needs no second pass.
// Every cluster number
// read from the disk is checked against the volume before use, chain walks are
// bounded, and a file's chain is checked against its size when it is opened,
// so a damaged card gives FR_INT_ERR or FR_DISK_ERR rather than a crash or a
// hang.
//
// exFAT volumes take the same calls (fatfs_exfat_*.cpp). Free space is the
// allocation bitmap, loaded through the same window; a file's clusters are
// either one contiguous run (no FAT chain, its stream entry says so) or a FAT
// chain, and a contiguous file that cannot grow in place gets its chain
// written and goes on as a chained one. Each file or directory is an entry set
// (file entry, stream extension, name entries) guarded by its checksum; names
// are compared through the volume's own up-case table, loaded at mount (the
// name hash is written but not trusted for finding). A set that fails its
// checks is skipped, never trusted.
//
// Names are UTF-8 (up to 255 UTF-16 units); letter case is ignored for ASCII
// and Latin-1 letters (on exFAT, as the volume's up-case table says). 8.3 names use code page 437. Paths are "N:/a/b"
// (no drive means volume 0); repeated separators are skipped, "/" and "\" both separate, there are no relative paths
// ("." and ".." are invalid names). Sectors are 512 bytes. Thread safety is the caller's: one thread uses the library
// at a time.
//
// Where this library differs from the usual FatFs configuration:
// - exFAT volumes with 512-byte sectors, one FAT and clusters of up to 16 MiB
//   mount; others answer FR_NO_FILESYSTEM. exFAT has no 8.3 names (altname is
//   ""), and a set whose name could not be opened again by the name it lists
//   (a reserved character, a trailing dot or space, more than 255 bytes in
//   UTF-8) is not listed. Files stay below 1 TiB; bytes past a file's valid
//   length (written by another system) read as zeros and become zeros on
//   disk when the file is opened for writing.
// - Extending a file by seeking past its end in write mode fills the gap with
//   zeros, so no stale card data shows through; a full volume stops the fill
//   short with FR_OK (f_tell tells where), as a short write does.
// - A file open for writing cannot be opened a second time, a file open for
//   reading cannot be opened for writing, and an open file or directory
//   cannot be removed (FR_LOCKED), so two handles never corrupt each other.
//   At most 32 files and directories (roots aside) are open at once
//   (FR_TOO_MANY_OPEN_FILES).
// - f_close always releases the handle, also when its final sync fails (the
//   result still tells).
// - f_fdisk takes sector counts only; partitions start on 1 MiB boundaries,
//   and one that runs past the drive is cut to fit.
// - f_mkfs on a volume whose VolToPart entry names partition 0 formats the
//   whole drive without a partition table.
// - f_mkfs and f_fdisk do not need the work area (it may be null).
// - f_setlabel writes the label into the boot sector (and its FAT32 backup)
//   as well as the root directory, so both stay the same.
// - FM_ANY makes exFAT from 32 GiB (0x4000000 sectors) on, FAT32 from
//   128 MiB (0x40000 sectors) on, below that FAT16, or FAT12 when the
//   clusters are few. FM_EXFAT alone makes exFAT at any size from 2 MiB;
//   its default cluster is 4 KiB below 256 MiB, 32 KiB below 32 GiB and
//   128 KiB above.
// - f_setlabel on exFAT keeps the letter case (up to 11 UTF-16 units).
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using QWORD = uint64_t;
using UINT = unsigned int;
using TCHAR = char;
using LBA_t = uint64_t;    // sector number
using FSIZE_t = uint64_t;  // file size and position

constexpr int FF_VOLUMES = 2;
constexpr UINT FF_MAX_SS = 512;   // the only sector size
constexpr UINT FF_MAX_LFN = 255;  // UTF-16 units of a long name
constexpr UINT FF_LFN_BUF = 255;  // bytes of a UTF-8 name in FILINFO
constexpr UINT FF_SFN_BUF = 36;   // "NAME.EXT" of code page 437 in UTF-8

// ---- Disk I/O: implemented below the library (card block driver) ----

using DSTATUS = BYTE;
constexpr DSTATUS STA_NOINIT = 0x01;   // drive not started
constexpr DSTATUS STA_NODISK = 0x02;   // no medium
constexpr DSTATUS STA_PROTECT = 0x04;  // write protected

enum DRESULT {
  RES_OK = 0,
  RES_ERROR = 1,
  RES_WRPRT = 2,
  RES_NOTRDY = 3,
  RES_PARERR = 4,
};

// disk_ioctl commands. GET_SECTOR_COUNT writes an LBA_t (the library zeroes it
// first, so a driver storing 32 bits leaves a correct value), GET_SECTOR_SIZE
// a WORD, GET_BLOCK_SIZE a DWORD: the erase block in sectors.
constexpr BYTE CTRL_SYNC = 0;
constexpr BYTE GET_SECTOR_COUNT = 1;
constexpr BYTE GET_SECTOR_SIZE = 2;
constexpr BYTE GET_BLOCK_SIZE = 3;

DSTATUS disk_status(BYTE pdrv);
DSTATUS disk_initialize(BYTE pdrv);
DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count);
DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count);
DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff);
// Current local time packed as FAT stamps: bits 31-25 year since 1980, 24-21
// month, 20-16 day, 15-11 hour, 10-5 minute, 4-0 seconds / 2.
DWORD get_fattime(void);

// Volume-to-partition table, defined below the library as well: volume N lives
// on physical drive VolToPart[N].pd, MBR partition VolToPart[N].pt (1..4); pt 0
// means the drive's boot sector, or its first partition when sector 0 is an MBR.
struct PARTITION {
  BYTE pd;
  BYTE pt;
};
extern PARTITION VolToPart[FF_VOLUMES];

// ---- File system ----

enum FRESULT {
  FR_OK = 0,
  FR_DISK_ERR = 1,   // the drive failed
  FR_INT_ERR = 2,    // damaged file system or internal fault
  FR_NOT_READY = 3,  // drive not ready
  FR_NO_FILE = 4,
  FR_NO_PATH = 5,
  FR_INVALID_NAME = 6,
  FR_DENIED = 7,  // read-only, directory not empty, full
  FR_EXIST = 8,
  FR_INVALID_OBJECT = 9,  // handle not open or its volume remounted
  FR_WRITE_PROTECTED = 10,
  FR_INVALID_DRIVE = 11,
  FR_NOT_ENABLED = 12,  // no FATFS registered for the volume
  FR_NO_FILESYSTEM = 13,
  FR_MKFS_ABORTED = 14,  // the volume cannot hold the asked format
  FR_TIMEOUT = 15,
  FR_LOCKED = 16,  // refused by the open-object rule above
  FR_NOT_ENOUGH_CORE = 17,
  FR_TOO_MANY_OPEN_FILES = 18,
  FR_INVALID_PARAMETER = 19,
};

// Open modes.
constexpr BYTE FA_READ = 0x01;
constexpr BYTE FA_WRITE = 0x02;
constexpr BYTE FA_OPEN_EXISTING = 0x00;
constexpr BYTE FA_CREATE_NEW = 0x04;
constexpr BYTE FA_CREATE_ALWAYS = 0x08;
constexpr BYTE FA_OPEN_ALWAYS = 0x10;
constexpr BYTE FA_OPEN_APPEND = 0x30;

// Format choices for f_mkfs: any combination, which the size then decides
// between (see above).
constexpr BYTE FM_FAT = 0x01;  // FAT12 or FAT16
constexpr BYTE FM_FAT32 = 0x02;
constexpr BYTE FM_EXFAT = 0x04;
constexpr BYTE FM_ANY = 0x07;

// FATFS::fs_type
constexpr BYTE FS_FAT12 = 1;
constexpr BYTE FS_FAT16 = 2;
constexpr BYTE FS_FAT32 = 3;
constexpr BYTE FS_EXFAT = 4;

// Attributes.
constexpr BYTE AM_RDO = 0x01;
constexpr BYTE AM_HID = 0x02;
constexpr BYTE AM_SYS = 0x04;
constexpr BYTE AM_DIR = 0x10;
constexpr BYTE AM_ARC = 0x20;

// One volume. The caller owns it; the fields are read-only outside the library.
struct FATFS {
  BYTE fs_type;       // 0 while not mounted, else FS_FAT12..FS_EXFAT
  BYTE pdrv;          // physical drive
  BYTE n_fats;        // FAT copies
  BYTE wflag;         // window holds changes not yet written
  BYTE fsi_flag;      // FAT32 FSInfo sector needs writing
  WORD id;            // mount number; handles of an older mount are invalid
  WORD n_rootdir;     // root entries (FAT12/16)
  WORD csize;         // sectors per cluster
  DWORD last_clst;    // where the last cluster was allocated
  DWORD free_clst;    // free clusters, 0xFFFFFFFF while not counted
  DWORD n_fatent;     // clusters + 2
  DWORD fsize;        // sectors per FAT
  LBA_t volbase;      // first sector of the volume
  LBA_t fatbase;      // first FAT sector
  LBA_t dirbase;      // root directory: first sector (FAT12/16), cluster (FAT32, exFAT)
  LBA_t database;     // first sector of cluster 2
  LBA_t fsi_sect;     // FSInfo sector (FAT32), 0 when none
  LBA_t bitbase;      // exFAT: first sector of the allocation bitmap
  DWORD hints[4][2];  // where recent look-ups ended (directory, entry index):
  BYTE hint_next;     // the next one there starts there, so walks are cheap
  LBA_t winsect;      // sector in the window
  BYTE win[FF_MAX_SS];
};

// What identifies an open object.
struct FFOBJID {
  FATFS* fs;  // null when not open
  WORD id;    // the volume's mount number at open
  BYTE attr;
  DWORD sclust;     // first cluster, 0 for none (or the FAT12/16 root)
  FSIZE_t objsize;  // file size (exFAT directories: their data length)
  // exFAT only.
  BYTE stat;       // 2: the clusters are one run without a FAT chain
  BYTE c_stat;     // the directory holding the object's entry set: its
  DWORD c_scl;     // flags, first cluster, data length (0 for the root)
  FSIZE_t c_size;  // and the index of the set's file entry
  DWORD c_ofs;
};

struct FIL {
  FFOBJID obj;
  BYTE flag;     // open mode bits and the modified mark
  BYTE err;      // hard error that stops further use of the file
  FSIZE_t fptr;  // position
  DWORD clust;   // cluster number of cluster index clust_idx, 0 for none
  DWORD clust_idx;
  LBA_t dir_sect;  // sector and byte offset of the directory entry
  UINT dir_ofs;
  DWORD dir_sclust;  // the containing directory and entry index (locks)
  DWORD dir_index;
  FSIZE_t valid;            // exFAT: bytes from here on read as zeros
  LBA_t fat_sect;           // FAT sector in fat_win, the file's own for following
  BYTE fat_win[FF_MAX_SS];  // its chain (copies do not thrash the volume's)
};

struct DIR {
  FFOBJID obj;
  DWORD dptr;         // index of the next entry
  DWORD clust;        // cluster holding entry dptr (cluster directories)
  LBA_t sect;         // sector holding entry dptr, 0 at the end
  DWORD blk_ofs;      // index of the first entry (long name) of the last match
  DWORD lock_sclust;  // the entry naming this directory (locks)
  DWORD lock_index;
  BYTE locked;  // 1 while this object holds a lock
};

struct FILINFO {
  FSIZE_t fsize;
  WORD fdate;  // bits 15-9 year since 1980, 8-5 month, 4-0 day
  WORD ftime;  // bits 15-11 hour, 10-5 minute, 4-0 seconds / 2
  BYTE fattrib;
  TCHAR altname[FF_SFN_BUF + 1];  // 8.3 name
  TCHAR fname[FF_LFN_BUF + 1];    // long name, or the 8.3 name when there is
                                  // none or it does not fit; "" at the end
};

struct MKFS_PARM {
  BYTE fmt;       // FM_* bits, 0 means FM_ANY
  BYTE n_fat;     // 1 or 2, 0 means 1
  UINT align;     // data alignment in sectors, 0 asks the drive
  UINT n_root;    // root entries FAT12/16, 0 means 512
  DWORD au_size;  // cluster size in bytes (512..65536, exFAT up to 16 MiB), 0 picks by size
};

// Volumes. f_mount(fs, "N:", 1) registers and mounts now; opt 0 registers and
// mounts on first use; a null fs unregisters the volume.
FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt);
// Makes a file system on the volume of path. The volume need not be
// registered; a mounted one is dropped (its open handles become invalid) and
// mounts again on next use. opt null means all defaults.
FRESULT f_mkfs(const TCHAR* path, const MKFS_PARM* opt, void* work, UINT len);
// Writes a new MBR on physical drive pdrv: ptbl holds up to four partition
// sizes in sectors, ended by 0 after fewer.
FRESULT f_fdisk(BYTE pdrv, const LBA_t ptbl[], void* work);
FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs);
// label gets up to 33 bytes and a terminator; vsn the volume serial number.
FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn);
// "N:TEXT": TEXT is stored upper-cased (up to 11 bytes); an empty TEXT
// removes the label.
FRESULT f_setlabel(const TCHAR* label);

// Files. A full volume makes f_write return FR_OK with fewer bytes written.
FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode);
FRESULT f_close(FIL* fp);
FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br);
FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw);
FRESULT f_lseek(FIL* fp, FSIZE_t ofs);
FRESULT f_truncate(FIL* fp);
FRESULT f_sync(FIL* fp);

// Directories. f_readdir with a null fno rewinds; at the end fname is "".
// "." and ".." entries are not listed; f_stat of a root answers
// FR_INVALID_NAME, as FatFs does.
FRESULT f_opendir(DIR* dp, const TCHAR* path);
FRESULT f_closedir(DIR* dp);
FRESULT f_readdir(DIR* dp, FILINFO* fno);
FRESULT f_mkdir(const TCHAR* path);
// Removes a file or an empty directory (FR_DENIED when not empty or read-only).
FRESULT f_unlink(const TCHAR* path);
FRESULT f_stat(const TCHAR* path, FILINFO* fno);
// Moves a file (not a directory) to a new path on the same volume; onto an
// existing file it takes that file's place. Its data stays where it is, and
// a cut at any moment leaves the target with its old or its new contents.
FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new);

inline FSIZE_t f_size(const FIL* fp) { return fp->obj.objsize; }
inline FSIZE_t f_tell(const FIL* fp) { return fp->fptr; }
inline bool f_eof(const FIL* fp) { return fp->fptr == fp->obj.objsize; }
inline BYTE f_error(const FIL* fp) { return fp->err; }
inline FRESULT f_rewind(FIL* fp) { return f_lseek(fp, 0); }
inline FRESULT f_rewinddir(DIR* dp) { return f_readdir(dp, nullptr); }
