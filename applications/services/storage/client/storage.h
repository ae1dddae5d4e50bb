// The storage service's client API. Every call is one or more synchronous
// requests to the thread "StorageSrv", which alone touches the card; any
// thread may call (never an interrupt). Paths beginning with "/data" and
// "/assets" name the calling application's own folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kova/core/pubsub.h"

#define RECORD_STORAGE "storage"

typedef struct Storage Storage;

typedef enum : uint8_t {
  FSE_OK = 0,
  FSE_NOT_READY = 1,
  FSE_EXIST = 2,
  FSE_NOT_EXIST = 3,
  FSE_INVALID_PARAMETER = 4,
  FSE_DENIED = 5,
  FSE_INVALID_NAME = 6,
  FSE_INTERNAL = 7,
  FSE_NOT_IMPLEMENTED = 8,
  FSE_ALREADY_OPEN = 9,
} FS_Error;

typedef enum : uint8_t {
  FSAM_READ = 1,
  FSAM_WRITE = 2,
  FSAM_READ_WRITE = 3,
} FS_AccessMode;

typedef enum : uint8_t {
  FSOM_OPEN_EXISTING = 1,
  FSOM_OPEN_ALWAYS = 2,
  FSOM_OPEN_APPEND = 4,
  FSOM_CREATE_NEW = 8,
  FSOM_CREATE_ALWAYS = 16,
} FS_OpenMode;

typedef enum : uint8_t {
  FileTypeClosed = 0,
  FileTypeOpenDir = 1,
  FileTypeOpenFile = 2,
} FileType;

#define FSF_DIRECTORY 1

typedef struct {
  uint8_t flags;
  uint64_t size;
} FileInfo;

typedef struct {
  uint32_t file_id;
  FileType type;
  FS_Error error_id;
  int32_t internal_error_id;
  Storage* storage;
} File;

typedef enum : uint8_t {
  StorageEventTypeCardMount = 0,
  StorageEventTypeCardUnmount = 1,
  StorageEventTypeCardMountError = 2,
  StorageEventTypeFileClose = 3,
  StorageEventTypeDirClose = 4,
} StorageEventType;

typedef struct {
  StorageEventType type;
} StorageEvent;

typedef enum : uint8_t {
  FST_UNKNOWN = 0,
  FST_FAT12 = 1,
  FST_FAT16 = 2,
  FST_FAT32 = 3,
  FST_EXFAT = 4,
} SDFsType;

typedef struct {
  SDFsType fs_type;
  uint32_t kb_total;
  uint32_t kb_free;
  uint16_t cluster_size;
  uint16_t sector_size;
  char label[34];
  uint8_t manufacturer_id;
  char oem_id[3];
  char product_name[6];
  uint8_t product_revision_major;
  uint8_t product_revision_minor;
  uint32_t product_serial_number;
  uint8_t manufacturing_month;
  uint16_t manufacturing_year;
} SDInfo;

bool file_info_is_dir(const FileInfo* info);
const char* storage_error_get_desc(FS_Error error);
const char* sd_api_get_fs_type_text(SDFsType fs_type);

File* storage_file_alloc(Storage* storage);
void storage_file_free(File* file);
// An owning handle for C++ code: the file is closed and freed with it.
struct StorageFileFree {
  void operator()(File* file) const { storage_file_free(file); }
};
using StorageFilePtr = std::unique_ptr<File, StorageFileFree>;
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
FS_Error storage_file_get_error(File* file);
const char* storage_file_get_error_desc(File* file);
KovaPubSub* storage_get_pubsub(Storage* storage);

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool storage_file_close(File* file);
size_t storage_file_read(File* file, void* buff, size_t to_read);
size_t storage_file_write(File* file, const void* buff, size_t to_write);
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
bool storage_file_truncate(File* file);
uint64_t storage_file_size(File* file);
bool storage_file_eof(File* file);

bool storage_dir_open(File* file, const char* path);
bool storage_dir_close(File* file);
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length);

FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp);
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo);
FS_Error storage_common_remove(Storage* storage, const char* path);
FS_Error storage_common_mkdir(Storage* storage, const char* path);
FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space,
                                bool* is_read_only);
bool storage_internal_equivalent_path(Storage* storage, const char* path1, const char* path2, bool check_subdir);
bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2);
void storage_backup_set_readonly(Storage* storage, bool readonly);

FS_Error storage_sd_format(Storage* storage, const char* path);
FS_Error storage_sd_make_filesystem(Storage* storage, const char* path);
FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info);
FS_Error storage_sd_status(Storage* storage, const char* path);
// Starts the card again and mounts both partitions, when either failed and
// no file is open: Ok when both are mounted now.
FS_Error storage_sd_remount(Storage* storage);

bool storage_file_exists(Storage* storage, const char* path);
bool storage_dir_exists(Storage* storage, const char* path);
bool storage_common_exists(Storage* storage, const char* path);
bool storage_simply_remove(Storage* storage, const char* path);
bool storage_simply_mkdir(Storage* storage, const char* path);
bool storage_simply_remove_recursive(Storage* storage, const char* path);
FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path);
FS_Error storage_copy_recursive(Storage* storage, const char* old_path, const char* new_path);
FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path);
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename, const char* fileextension,
                               struct KovaString* nextfilename, uint8_t max_len);

// The service's thread body (row "StorageSrv" of the service table): it is
// in the library `storage`, the service; everything above is the client's,
// `storage_client`.
int32_t storage_srv(void* context);
