// The FAT storage kind: the service's operations on the file-system library,
// one volume per storage ("0:/" the backup partition, "1:/" the external one).
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "fatfs.h"
#include "fatfs/sd_fatfs_driver.h"
#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova_hal/kova_hal_sdmmc.h"
#include "storage_i.h"

#define TAG "StorageExt"

namespace {

// The block behind StorageData::data. A prefix such as "1:/" fills the four bytes of path together
// with its terminator. f_mount registers the address of fs with the library, so the block must
// stay in place while the volume is mounted.
struct SDData {
  FATFS fs;
  char path[4];
};

SDData* sd(StorageData* storage) { return static_cast<SDData*>(storage->data); }

// Folds the library's codes into the service's smaller set: a missing file, a missing folder and a
// volume without a file system all become FSE_NOT_EXIST, and codes without a case, such as
// FR_DISK_ERR, become FSE_INTERNAL.
FS_Error parse_error(FRESULT result) {
  switch (result) {
    case FR_OK: return FSE_OK;
    case FR_NOT_READY: return FSE_NOT_READY;
    case FR_NO_FILE:
    case FR_NO_PATH:
    case FR_NO_FILESYSTEM: return FSE_NOT_EXIST;
    case FR_INVALID_NAME: return FSE_INVALID_NAME;
    case FR_DENIED: return FSE_DENIED;
    case FR_EXIST: return FSE_EXIST;
    case FR_INVALID_OBJECT:
    case FR_INVALID_PARAMETER: return FSE_INVALID_PARAMETER;
    default: return FSE_INTERNAL;
  }
}

// Keeps the raw code beside its translation, so that failures folded into FSE_INTERNAL can still
// be told apart.
bool set_result(File* file, FRESULT result) {
  file->internal_error_id = result;
  file->error_id = parse_error(result);
  return result == FR_OK;
}

FIL* fil(StorageData* storage, File* file) { return static_cast<FIL*>(storage_get_storage_file_data(file, storage)); }
DIR* dir(StorageData* storage, File* file) { return static_cast<DIR*>(storage_get_storage_file_data(file, storage)); }

bool file_open(StorageData* storage, File* file, const char* path, FS_AccessMode access, FS_OpenMode mode) {
  BYTE flags = 0;
  if (access & FSAM_READ) flags |= FA_READ;
  if (access & FSAM_WRITE) flags |= FA_WRITE;
  if (mode & FSOM_OPEN_ALWAYS) flags |= FA_OPEN_ALWAYS;
  if (mode & FSOM_OPEN_APPEND) flags |= FA_OPEN_APPEND;
  if (mode & FSOM_CREATE_NEW) flags |= FA_CREATE_NEW;
  if (mode & FSOM_CREATE_ALWAYS) flags |= FA_CREATE_ALWAYS;
  auto* object = static_cast<FIL*>(malloc(sizeof(FIL)));
  // Stored before f_open runs, so the entry holds the object even when the open fails; file_close
  // is what frees it.
  storage_set_storage_file_data(file, object, storage);
  return set_result(file, f_open(object, path, flags));
}

bool file_close(StorageData* storage, File* file) {
  FIL* object = fil(storage, file);
  bool ok = set_result(file, f_close(object));
  // Freed whatever f_close returned; the entry is then cleared so that it keeps no dangling
  // pointer.
  free(object);
  storage_set_storage_file_data(file, nullptr, storage);
  return ok;
}

uint32_t file_read(StorageData* storage, File* file, void* buffer, uint32_t count) {
  UINT done = 0;
  // Reaching the end of the file is FR_OK with a count below the request, so a short count alone
  // does not mean failure.
  set_result(file, f_read(fil(storage, file), buffer, count, &done));
  return done;
}

uint32_t file_write(StorageData* storage, File* file, const void* buffer, uint32_t count) {
  UINT done = 0;
  // A volume that fills up also gives FR_OK; it shows only in a count smaller than asked for.
  set_result(file, f_write(fil(storage, file), buffer, count, &done));
  return done;
}

bool file_seek(StorageData* storage, File* file, uint32_t offset, bool from_start) {
  FIL* object = fil(storage, file);
  // The offset is unsigned, so a relative seek moves forward: from position 100, an offset of 20
  // gives 120.
  FSIZE_t target = from_start ? FSIZE_t{offset} : f_tell(object) + offset;
  return set_result(file, f_lseek(object, target));
}

uint64_t file_tell(StorageData* storage, File* file) {
  // f_tell just reads the open object and yields no code; storing FR_OK keeps an earlier call's
  // error from lingering on the handle.
  set_result(file, FR_OK);
  return f_tell(fil(storage, file));
}

bool file_truncate(StorageData* storage, File* file) { return set_result(file, f_truncate(fil(storage, file))); }

uint64_t file_size(StorageData* storage, File* file) {
  set_result(file, FR_OK);
  return f_size(fil(storage, file));
}

bool file_sync(StorageData* storage, File* file) { return set_result(file, f_sync(fil(storage, file))); }

bool file_eof(StorageData* storage, File* file) {
  set_result(file, FR_OK);
  return f_eof(fil(storage, file));
}

bool dir_open(StorageData* storage, File* file, const char* path) {
  auto* object = static_cast<DIR*>(malloc(sizeof(DIR)));
  storage_set_storage_file_data(file, object, storage);
  return set_result(file, f_opendir(object, path));
}

bool dir_close(StorageData* storage, File* file) {
  DIR* object = dir(storage, file);
  bool ok = set_result(file, f_closedir(object));
  free(object);
  storage_set_storage_file_data(file, nullptr, storage);
  return ok;
}

bool dir_read(StorageData* storage, File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
  FILINFO info{};
  if (!set_result(file, f_readdir(dir(storage, file), &info))) {
    return false;
  }
  if (fileinfo != nullptr) {
    fileinfo->size = info.fsize;
    fileinfo->flags = (info.fattrib & AM_DIR) ? FSF_DIRECTORY : 0;
  }
  if (name != nullptr && name_length > 0) {
    std::snprintf(name, name_length, "%s", info.fname);
  }
  // The library marks the end of a folder with FR_OK and an empty name. This turns it into false
  // with FSE_NOT_EXIST, while internal_error_id stays FR_OK; the caller's name and fileinfo have
  // by then been overwritten from the empty entry.
  if (info.fname[0] == 0) {
    file->error_id = FSE_NOT_EXIST;
    return false;
  }
  return true;
}

// A null FILINFO pointer makes f_readdir rewind the folder instead of reading an entry.
bool dir_rewind(StorageData* storage, File* file) { return set_result(file, f_readdir(dir(storage, file), nullptr)); }

FS_Error common_stat(StorageData*, const char* path, FileInfo* fileinfo) {
  FILINFO info{};
  FRESULT result = f_stat(path, &info);
  if (result == FR_OK && fileinfo != nullptr) {
    fileinfo->size = info.fsize;
    fileinfo->flags = (info.fattrib & AM_DIR) ? FSF_DIRECTORY : 0;
  }
  return parse_error(result);
}

FS_Error common_remove(StorageData*, const char* path) { return parse_error(f_unlink(path)); }
FS_Error common_mkdir(StorageData*, const char* path) { return parse_error(f_mkdir(path)); }
FS_Error common_rename(StorageData*, const char* old_path, const char* new_path) {
  return parse_error(f_rename(old_path, new_path));
}

FS_Error common_fs_info(StorageData*, const char* path, uint64_t* total_space, uint64_t* free_space) {
  DWORD free_clusters = 0;
  FATFS* fs = nullptr;
  FRESULT result = f_getfree(path, &free_clusters, &fs);
  if (result == FR_OK) {
    // csize counts sectors, and n_fatent is the cluster count plus two, since the first two FAT
    // entries stand for no cluster. With csize 64 and n_fatent 1002, a cluster is 32768 bytes and
    // the total 1000 * 32768 = 32768000. The 64-bit widening comes before the multiplication so
    // that large cards do not overflow.
    uint64_t cluster = uint64_t{fs->csize} * 512;
    if (total_space != nullptr) *total_space = uint64_t{fs->n_fatent - 2} * cluster;
    if (free_space != nullptr) *free_space = uint64_t{free_clusters} * cluster;
  }
  return parse_error(result);
}

// FAT looks names up without regard to case, so paths differing only in case name the same file.
bool common_equivalent_path(const char* path1, const char* path2) { return strcasecmp(path1, path2) == 0; }

FS_Error mount_proxy(StorageData* storage) { return storage_ext_mount(storage); }
FS_Error unmount_proxy(StorageData* storage) { return storage_ext_unmount(storage); }

FS_Error format(StorageData* storage) {
  SDData* data = sd(storage);
  // The status follows the steps below, and an early return leaves it where the work stopped:
  // NotAccessible until the volume is made, NoFS until it is labelled, NotMounted until the final
  // mount succeeds.
  storage->status = StorageStatusNotAccessible;
  // A storage that never mounted, or failed its start checks, has no volume
  // registered; the label and the mount below need one.
  FRESULT result = f_mount(&data->fs, data->path, 0);
  if (result != FR_OK) return parse_error(result);
  void* work = malloc(512);
  MKFS_PARM parameters{FM_ANY, 0, 0, 0, 0};
  result = f_mkfs(data->path, &parameters, work, 512);
  free(work);
  if (result != FR_OK) return parse_error(result);
  storage->status = StorageStatusNoFS;
  // The label takes the drive prefix only ("1:"): a "/" after it would be
  // read as part of the label, which a label may not hold.
  char label[40];
  std::snprintf(label, sizeof label, "%.*sTessand SD", static_cast<int>(std::strcspn(data->path, "/")), data->path);
  result = f_setlabel(label);
  if (result != FR_OK) return parse_error(result);
  storage->status = StorageStatusNotMounted;
  // Option 1 mounts at once, so an unreadable volume is reported here; the earlier call with 0
  // merely registered the object.
  result = f_mount(&data->fs, data->path, 1);
  if (result != FR_OK) return parse_error(result);
  storage->status = StorageStatusOK;
  return FSE_OK;
}

FS_Error info(StorageData* storage, SDInfo* out) {
  SDData* data = sd(storage);
  std::memset(out, 0, sizeof *out);
  FRESULT result = f_getlabel(data->path, out->label, nullptr);
  if (result == FR_OK) {
    DWORD free_clusters = 0;
    FATFS* fs = nullptr;
    result = f_getfree(data->path, &free_clusters, &fs);
    if (result == FR_OK) {
      switch (fs->fs_type) {
        case FS_FAT12: out->fs_type = FST_FAT12; break;
        case FS_FAT16: out->fs_type = FST_FAT16; break;
        case FS_FAT32: out->fs_type = FST_FAT32; break;
        case FS_EXFAT: out->fs_type = FST_EXFAT; break;
        default: out->fs_type = FST_UNKNOWN; break;
      }
      uint64_t total_sectors = uint64_t{fs->n_fatent - 2} * fs->csize;
      uint64_t free_sectors = uint64_t{free_clusters} * fs->csize;
      // Converts 512-byte sectors to kilobytes. The division comes first, so the result is a
      // multiple of 512: 3000 sectors give 2 * 512 = 1024.
      out->kb_total = static_cast<uint32_t>(total_sectors / 1024 * 512);
      out->kb_free = static_cast<uint32_t>(free_sectors / 1024 * 512);
      out->cluster_size = fs->csize;
      out->sector_size = 512;
    }
  }
  // Asked for even when the volume queries failed, so a card without a readable volume can still
  // report its identity. The return value speaks for the volume alone.
  KovaHalSdInfo card{};
  if (kova_hal_sdmmc_get_card_info(&card)) {
    out->manufacturer_id = card.manufacturer_id;
    std::memcpy(out->oem_id, card.oem_id, sizeof out->oem_id);
    std::memcpy(out->product_name, card.product_name, sizeof out->product_name);
    out->product_revision_major = card.product_revision_major;
    out->product_revision_minor = card.product_revision_minor;
    out->product_serial_number = card.product_serial_number;
    out->manufacturing_month = card.manufacturing_month;
    out->manufacturing_year = card.manufacturing_year;
  }
  return parse_error(result);
}

const char* prefix(StorageData* storage) { return sd(storage)->path; }

// Filled by position, so the order must follow the structs in storage_i.h. remove and mkdir share
// a signature, as do mount, unmount and format; swapping those would still compile.
constexpr FS_Api fs_api = {
    {file_open, file_close, file_read, file_write, file_seek, file_tell, file_truncate, file_size, file_sync, file_eof},
    {dir_open, dir_close, dir_read, dir_rewind},
    {common_stat, common_remove, common_mkdir, common_fs_info, common_equivalent_path, common_rename},
    {mount_proxy, unmount_proxy, format, info, prefix},
};

}  // namespace

void storage_ext_init(StorageData* storage, uint8_t logical_unit_number) {
  auto* data = static_cast<SDData*>(malloc(sizeof(SDData)));
  storage->data = data;
  storage->fs_api = &fs_api;
  fatfs_init(data->path, logical_unit_number);
}

int storage_ext_init_bsp(void) { return kova_hal_sdmmc_init_card() ? 0 : 1; }

FS_Error storage_ext_mount(StorageData* storage) {
  // On failure the status keeps its earlier value, so the outcome has to be taken from the
  // returned error.
  FRESULT result = f_mount(&sd(storage)->fs, sd(storage)->path, 1);
  if (result == FR_OK) storage->status = StorageStatusOK;
  return parse_error(result);
}

FS_Error storage_ext_unmount(StorageData* storage) {
  FRESULT result = f_mount(nullptr, sd(storage)->path, 0);
  if (result == FR_OK) storage->status = StorageStatusNotReady;
  return parse_error(result);
}

FS_Error storage_ext_mk_partititons(void) {
  LBA_t sectors = 0;
  DRESULT io = disk_ioctl(0, GET_SECTOR_COUNT, &sectors);
  if (io != RES_OK) {
    KOVA_LOG_E(TAG, "disk_ioctl failed: %d", static_cast<int>(io));
    return FSE_INTERNAL;
  }
  // Sizes in sectors: the first partition takes 0x80000 (256 MiB at 512 bytes each), the second
  // the rest, and the zeros leave two slots unused. A card of 0x1000000 sectors gives the second
  // one 0xF80000.
  LBA_t table[4] = {0x80000, sectors - 0x80000, 0, 0};
  void* work = malloc(512);
  FRESULT result = f_fdisk(0, table, work);
  free(work);
  if (result != FR_OK) {
    KOVA_LOG_E(TAG, "f_fdisk failed: %d", static_cast<int>(result));
    return parse_error(result);
  }
  // Runs after f_fdisk because the volumes are made inside the new partitions. A failure returns
  // at once, with the partition table already rewritten.
  for (const char* volume : {"0:/", "1:/"}) {
    work = malloc(512);
    MKFS_PARM parameters{FM_EXFAT, 0, 0, 0, 0};
    result = f_mkfs(volume, &parameters, work, 512);
    free(work);
    if (result != FR_OK) {
      KOVA_LOG_E(TAG, "f_mkfs \"%s\" failed: %d", volume, static_cast<int>(result));
      return parse_error(result);
    }
  }
  return FSE_OK;
}
