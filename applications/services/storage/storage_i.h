// The storage service's own records, which only the service sees: its state
// and the storage kinds' operations table. The client shares with it only
// storage_message.h.
#pragma once

#include <list>
#include <string>

#include "kova/core/string.h"
#include "kova/core/thread.h"
#include "storage/client/storage_message.h"

typedef enum : uint8_t { ST_BKP = 0, ST_EXT = 1, ST_MAX = 2 } StorageType;

typedef enum : uint8_t {
  StorageStatusOK = 0,
  StorageStatusNotReady = 1,
  StorageStatusNotMounted = 2,
  StorageStatusNoFS = 3,
  StorageStatusNotAccessible = 4,
  StorageStatusErrorInternal = 5,
} StorageStatus;

const char* storage_data_status_text(StorageStatus status);

struct StorageData;

// One entry of a storage's open-file registry.
struct StorageFile {
  File* file;
  void* file_data;   // the kind's open object
  std::string path;  // after alias resolution
  uint32_t id;
  KovaThreadId owner;  // the thread that opened it
  bool is_dir;
};

typedef struct {
  bool (*open)(StorageData* storage, File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
  bool (*close)(StorageData* storage, File* file);
  uint32_t (*read)(StorageData* storage, File* file, void* buffer, uint32_t count);
  uint32_t (*write)(StorageData* storage, File* file, const void* buffer, uint32_t count);
  bool (*seek)(StorageData* storage, File* file, uint32_t offset, bool from_start);
  uint64_t (*tell)(StorageData* storage, File* file);
  bool (*truncate)(StorageData* storage, File* file);
  uint64_t (*size)(StorageData* storage, File* file);
  bool (*sync)(StorageData* storage, File* file);
  bool (*eof)(StorageData* storage, File* file);
} FS_File_Api;

typedef struct {
  bool (*open)(StorageData* storage, File* file, const char* path);
  bool (*close)(StorageData* storage, File* file);
  bool (*read)(StorageData* storage, File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
  bool (*rewind)(StorageData* storage, File* file);
} FS_Dir_Api;

typedef struct {
  FS_Error (*stat)(StorageData* storage, const char* path, FileInfo* fileinfo);
  FS_Error (*remove)(StorageData* storage, const char* path);
  FS_Error (*mkdir)(StorageData* storage, const char* path);
  FS_Error (*fs_info)(StorageData* storage, const char* path, uint64_t* total_space, uint64_t* free_space);
  bool (*equivalent_path)(const char* path1, const char* path2);
  // Moves a file, or puts it in an existing file's place, without copying.
  FS_Error (*rename)(StorageData* storage, const char* old_path, const char* new_path);
} FS_Common_Api;

typedef struct {
  FS_Error (*mount)(StorageData* storage);
  FS_Error (*unmount)(StorageData* storage);
  FS_Error (*format)(StorageData* storage);
  FS_Error (*info)(StorageData* storage, SDInfo* info);
  const char* (*prefix)(StorageData* storage);
} FS_Storage_Api;

typedef struct {
  FS_File_Api file;
  FS_Dir_Api dir;
  FS_Common_Api common;
  FS_Storage_Api storage;
} FS_Api;

typedef struct {
  void (*tick)(StorageData* storage);
} StorageApi;

struct StorageData {
  const FS_Api* fs_api;
  StorageApi api;
  void* data;
  StorageStatus status;
  std::list<StorageFile>* files;
  uint32_t timestamp;
  bool read_only;
};

// The service's state behind the record others open.
struct StorageApp {
  Storage client;  // the record: the queue and the events
  StorageData storage[ST_MAX];
  KovaString* path_aliased;
  KovaString* path_storage;
  bool card_lost;            // a mounted card stopped answering (pulled)
  uint32_t card_retry_tick;  // when it was last started again
};

// Service side.
StorageApp* storage_app_alloc(void);
void storage_process_message(StorageApp* app, StorageMessage* message);
StorageType storage_get_type_by_path(const char* path);
// The alias rule; `create_folders` makes the application's data folder.
void storage_process_alias(StorageApp* app, KovaString* path, KovaThreadId thread_id, bool create_folders);

// The FAT kind over the card.
void storage_ext_init(StorageData* storage, uint8_t logical_unit_number);
int storage_ext_init_bsp(void);
FS_Error storage_ext_mount(StorageData* storage);
FS_Error storage_ext_unmount(StorageData* storage);
FS_Error storage_ext_mk_partititons(void);

// The kind's open object of a handle, kept in its registry entry.
void* storage_get_storage_file_data(const File* file, StorageData* storage);
void storage_set_storage_file_data(const File* file, void* file_data, StorageData* storage);
