// What the storage client and the service share: the record others open and
// the request messages that go through its queue. Nothing of the service's
// own state: the client knows only where to post and what to listen to.
#pragma once

#include "kova/core/event_flag.h"
#include "kova/core/message_queue.h"
#include "kova/core/string.h"
#include "kova/core/thread.h"
#include "storage/client/storage.h"

typedef enum : uint8_t {
  StorageCommandFileOpen,
  StorageCommandFileClose,
  StorageCommandFileRead,
  StorageCommandFileWrite,
  StorageCommandFileSeek,
  StorageCommandFileTell,
  StorageCommandFileTruncate,
  StorageCommandFileSize,
  StorageCommandFileSync,
  StorageCommandFileEof,
  StorageCommandDirOpen,
  StorageCommandDirClose,
  StorageCommandDirRead,
  StorageCommandDirRewind,
  StorageCommandCommonTimestamp,
  StorageCommandCommonStat,
  StorageCommandCommonRemove,
  StorageCommandCommonMkDir,
  StorageCommandCommonFSInfo,
  StorageCommandSDFormat,
  StorageCommandSDMakePartitions,
  StorageCommandSDUnmount,
  StorageCommandSDInfo,
  StorageCommandSDStatus,
  StorageCommandCommonResolvePath,
  StorageCommandSDMount,
  StorageCommandCommonEquivalentPath,
  StorageCommandBackupReadOnly,
  StorageCommandSDRemount,
  StorageCommandCommonRename,
} StorageCommand;

typedef struct {
  File* file;
  const char* path;
  FS_AccessMode access_mode;
  FS_OpenMode open_mode;
  KovaThreadId thread_id;
} SADataFOpen;
typedef struct {
  File* file;
  void* buff;
  uint16_t bytes_to_read;
} SADataFRead;
typedef struct {
  File* file;
  const void* buff;
  uint16_t bytes_to_write;
} SADataFWrite;
typedef struct {
  File* file;
  uint32_t offset;
  bool from_start;
} SADataFSeek;
typedef struct {
  File* file;
  const char* path;
  KovaThreadId thread_id;
} SADataDOpen;
typedef struct {
  File* file;
  FileInfo* fileinfo;
  char* name;
  uint16_t name_length;
} SADataDRead;
typedef struct {
  const char* path;
  uint32_t* timestamp;
  KovaThreadId thread_id;
} SADataCTimestamp;
typedef struct {
  const char* path;
  FileInfo* fileinfo;
  KovaThreadId thread_id;
} SADataCStat;
typedef struct {
  const char* fs_path;
  uint64_t* total_space;
  uint64_t* free_space;
  bool* is_read_only;
  KovaThreadId thread_id;
} SADataCFSInfo;
typedef struct {
  KovaString* path;
  KovaThreadId thread_id;
} SADataCResolvePath;
typedef struct {
  const char* path1;
  const char* path2;
  bool check_subdir;
  KovaThreadId thread_id;
} SADataCEquivPath;
typedef struct {
  const char* path;
  KovaThreadId thread_id;
} SADataPath;
typedef struct {
  const char* old_path;
  const char* new_path;
  KovaThreadId thread_id;
} SADataCRename;
typedef struct {
  File* file;
} SADataFile;
typedef struct {
  const char* path;
  SDInfo* info;
  KovaThreadId thread_id;
} SAInfo;
typedef struct {
  bool readonly;
} SAReadOnly;

typedef union {
  SADataFOpen fopen;
  SADataFRead fread;
  SADataFWrite fwrite;
  SADataFSeek fseek;
  SADataDOpen dopen;
  SADataDRead dread;
  SADataCTimestamp ctimestamp;
  SADataCStat cstat;
  SADataCFSInfo cfsinfo;
  SADataCResolvePath cresolvepath;
  SADataCEquivPath cequivpath;
  SADataPath path;
  SADataCRename crename;
  SADataFile file;
  SAInfo sdinfo;
  SAReadOnly readonly;
} SAData;

typedef union {
  bool bool_value;
  uint16_t uint16_value;
  uint64_t uint64_value;
  FS_Error error_value;
  const char* cstring_value;
} SAReturn;

typedef struct {
  KovaApiLock lock;
  StorageCommand command;
  SAData* data;
  SAReturn* return_data;
} StorageMessage;

// The record "storage": the queue of StorageMessage the service's thread
// takes requests from, and the events it publishes (StorageEvent). The
// service keeps it as the first part of its own state.
struct Storage {
  KovaMessageQueue* message_queue;
  KovaPubSub* pubsub;
};
