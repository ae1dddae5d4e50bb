// The client side: each call becomes one message to the storage thread and
// waits for its answer; composites (copy, rename, recursive removal) are
// built from those calls. Only storage_message.h is shared with the service.
#include <strings.h>
#include <functional>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kova/core/api_call.h"
#include "kova/core/check.h"
#include "kova/core/log.h"
#include "storage/client/dir_walk.h"
#include "storage/client/storage_message.h"

#define TAG "StorageApi"

namespace {

constexpr uintptr_t kRamStart = 0x20000000;
// The length fields in SADataFRead and SADataFWrite, and the count in the reply, are 16 bits wide,
// so 65535 bytes is the most one message can describe. Longer transfers are split.
constexpr size_t kChunk = 65535;

// Posts one message and blocks until the storage thread has answered. The message, the arguments
// and the result live on the stacks of the calling thread, which works only because the call does
// not return before the service is done with them. SAReturn has no tag, so the caller must read
// the member that belongs to its command.
SAReturn request(Storage* storage, StorageCommand command, SAData* data) {
  kova_check(storage != nullptr);
  SAReturn result{};
  StorageMessage message{nullptr, command, data, &result};
  kova_api_call(storage->message_queue, &message, &StorageMessage::lock);
  return result;
}

// Has to run on the calling thread: asked for inside the service, the current id would be that of
// the storage thread.
KovaThreadId caller() { return kova_thread_get_current_id(); }

FS_Error path_request(Storage* storage, StorageCommand command, const char* path) {
  kova_check(path != nullptr);
  SAData data{};
  data.path = SADataPath{path, caller()};
  return request(storage, command, &data).error_value;
}

bool file_request(File* file, StorageCommand command) {
  SAData data{};
  data.file = SADataFile{file};
  return request(file->storage, command, &data).bool_value;
}

uint64_t file_request64(File* file, StorageCommand command) {
  SAData data{};
  data.file = SADataFile{file};
  return request(file->storage, command, &data).uint64_value;
}

// Callback for open_with_retry. It does not look at which path was closed; it sets the flag at any
// file or directory close, and the repeated request finds out whether the wanted path is free.
void wake_on_close(const void* message, void* context) {
  auto* event = static_cast<const StorageEvent*>(message);
  if (event->type == StorageEventTypeFileClose || event->type == StorageEventTypeDirClose) {
    kova_event_flag_set(static_cast<KovaEventFlag*>(context), 1);
  }
}

// Sends an open, and while another thread holds the path, waits for any
// close and tries again.
bool open_with_retry(File* file, FileType type, SAData* data, StorageCommand command) {
  // Flag and subscription exist before the first request goes out. A close that falls between the
  // refusal and the wait then still sets the flag; subscribing after the refusal could miss it and
  // wait forever.
  KovaEventFlag* flag = kova_event_flag_alloc();
  KovaPubSubSubscription* subscription = kova_pubsub_subscribe(file->storage->pubsub, wake_on_close, flag);
  // The type is set before the answer is known and is not put back on failure.
  // storage_file_is_open is therefore true after a failed open too, and storage_file_free then
  // sends a close.
  file->type = type;
  bool ok = request(file->storage, command, data).bool_value;
  // Waiting happens only for FSE_ALREADY_OPEN, and not when internal_error_id is -1; other
  // failures go straight back. The wait has no timeout, so the thread stays here until a repeat
  // succeeds or fails differently.
  while (!ok && file->error_id == FSE_ALREADY_OPEN && file->internal_error_id != -1) {
    kova_event_flag_wait(flag, 1, KovaFlagWaitAny, KovaWaitForever);
    ok = request(file->storage, command, data).bool_value;
  }
  // The callback holds a pointer to the flag, so the subscription has to end before the flag is
  // freed.
  kova_pubsub_unsubscribe(file->storage->pubsub, subscription);
  kova_event_flag_free(flag);
  return ok;
}

// Shortens a handle's address for the log: 0x20001a40 is printed as 0x1a40. The result is not a
// usable pointer.
uintptr_t ram_offset(const void* p) { return reinterpret_cast<uintptr_t>(p) - kRamStart; }

// Copies one file in pieces of up to 4096 bytes and returns the first error met. The target is
// opened only after the source, so a missing source creates nothing. An empty source gives an
// empty target.
FS_Error copy_file(Storage* storage, const char* old_path, const char* new_path) {
  File* source = storage_file_alloc(storage);
  File* target = storage_file_alloc(storage);
  FS_Error error = FSE_OK;
  // Tells a target made by this call from one that was there before. When the open of new_path is
  // refused it stays false, and the cleanup at the end leaves the existing file alone.
  bool created = false;
  if (!storage_file_open(source, old_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
    error = storage_file_get_error(source);
  } else if (!(created = storage_file_open(target, new_path, FSAM_WRITE, FSOM_CREATE_NEW))) {
    error = storage_file_get_error(target);
  } else {
    std::vector<uint8_t> buffer(4096);
    for (;;) {
      size_t got = storage_file_read(source, buffer.data(), buffer.size());
      // Checked before the count: a failed read can return 0 as well, which would pass for the end
      // of the file and report a cut-off copy as complete.
      if (storage_file_get_error(source) != FSE_OK) {
        error = storage_file_get_error(source);
        break;
      }
      if (got == 0) break;
      size_t put = storage_file_write(target, buffer.data(), got);
      if (storage_file_get_error(target) != FSE_OK) {
        error = storage_file_get_error(target);
        break;
      }
      // A card that filled up writes short: the copy has failed.
      if (put != got) {
        error = FSE_INTERNAL;
        break;
      }
    }
  }
  // Freeing also closes, so the half-written target is no longer open when it is removed below. A
  // handle that was never opened sends no close.
  storage_file_free(source);
  storage_file_free(target);
  if (error != FSE_OK && created) {
    storage_common_remove(storage, new_path);  // no half copy is left behind
  }
  return error;
}

// Whether `inner` is `outer` or lies below it.
bool inside(Storage* storage, const char* outer, const char* inner) {
  return storage_internal_equivalent_path(storage, outer, inner, true);
}

}  // namespace

bool file_info_is_dir(const FileInfo* info) {
  kova_check(info != nullptr);
  return (info->flags & FSF_DIRECTORY) != 0;
}

const char* storage_error_get_desc(FS_Error error) {
  switch (error) {
    case FSE_OK: return "OK";
    case FSE_NOT_READY: return "filesystem not ready";
    case FSE_EXIST: return "file/dir already exist";
    case FSE_NOT_EXIST: return "file/dir not exist";
    case FSE_INVALID_PARAMETER: return "invalid parameter";
    case FSE_DENIED: return "access denied";
    case FSE_INVALID_NAME: return "invalid name/path";
    case FSE_INTERNAL: return "internal error";
    case FSE_NOT_IMPLEMENTED: return "function not implemented";
    case FSE_ALREADY_OPEN: return "file is already open";
  }
  return "unknown error";
}

const char* sd_api_get_fs_type_text(SDFsType fs_type) {
  switch (fs_type) {
    case FST_FAT12: return "FAT12";
    case FST_FAT16: return "FAT16";
    case FST_FAT32: return "FAT32";
    case FST_EXFAT: return "EXFAT";
    default: return "UNKNOWN";
  }
}

File* storage_file_alloc(Storage* storage) {
  kova_check(storage != nullptr);
  auto* file = static_cast<File*>(malloc(sizeof(File)));
  file->storage = storage;
  file->type = FileTypeClosed;
  KOVA_LOG_T(TAG, "File/Dir %p alloc", static_cast<void*>(file));
  return file;
}

void storage_file_free(File* file) {
  kova_check(file != nullptr);
  // The close request carries this pointer, so it has to be answered before the memory is
  // released. The type picks the matching close command.
  if (storage_file_is_open(file)) {
    if (storage_file_is_dir(file)) {
      storage_dir_close(file);
    } else {
      storage_file_close(file);
    }
  }
  KOVA_LOG_T(TAG, "File/Dir %p free", static_cast<void*>(file));
  free(file);
}

bool storage_file_is_open(File* file) {
  kova_check(file != nullptr);
  return file->type != FileTypeClosed;
}

bool storage_file_is_dir(File* file) {
  kova_check(file != nullptr);
  return file->type == FileTypeOpenDir;
}

FS_Error storage_file_get_error(File* file) {
  kova_check(file != nullptr);
  return file->error_id;
}

const char* storage_file_get_error_desc(File* file) { return storage_error_get_desc(storage_file_get_error(file)); }

KovaPubSub* storage_get_pubsub(Storage* storage) {
  kova_check(storage != nullptr);
  return storage->pubsub;
}

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
  kova_check(file != nullptr && path != nullptr);
  SAData data{};
  data.fopen = SADataFOpen{file, path, access_mode, open_mode, caller()};
  bool ok = open_with_retry(file, FileTypeOpenFile, &data, StorageCommandFileOpen);
  KOVA_LOG_T(TAG, "File %p - %p open (%s)", reinterpret_cast<void*>(ram_offset(file)),
             reinterpret_cast<void*>(uintptr_t{file->file_id}), path);
  return ok;
}

bool storage_dir_open(File* file, const char* path) {
  kova_check(file != nullptr && path != nullptr);
  SAData data{};
  data.dopen = SADataDOpen{file, path, caller()};
  bool ok = open_with_retry(file, FileTypeOpenDir, &data, StorageCommandDirOpen);
  KOVA_LOG_T(TAG, "Dir %p - %p open (%s)", reinterpret_cast<void*>(ram_offset(file)),
             reinterpret_cast<void*>(uintptr_t{file->file_id}), path);
  return ok;
}

bool storage_file_close(File* file) {
  kova_check(file != nullptr);
  bool ok = file_request(file, StorageCommandFileClose);
  KOVA_LOG_T(TAG, "File %p - %p closed", reinterpret_cast<void*>(ram_offset(file)),
             reinterpret_cast<void*>(uintptr_t{file->file_id}));
  // The handle counts as closed whatever the service answered, so storage_file_free does not send
  // a second close.
  file->type = FileTypeClosed;
  return ok;
}

bool storage_dir_close(File* file) {
  kova_check(file != nullptr);
  bool ok = file_request(file, StorageCommandDirClose);
  KOVA_LOG_T(TAG, "Dir %p - %p closed", reinterpret_cast<void*>(ram_offset(file)),
             reinterpret_cast<void*>(uintptr_t{file->file_id}));
  file->type = FileTypeClosed;
  return ok;
}

// Reads in pieces of at most kChunk and returns the total: 70000 bytes go as 65535 and then 4465.
// A total below to_read means the end of the file or an error, and error_id tells which. With
// to_read 0 nothing is sent and error_id keeps its earlier value.
size_t storage_file_read(File* file, void* buff, size_t to_read) {
  kova_check(file != nullptr);
  size_t done = 0;
  while (done < to_read) {
    size_t chunk = std::min(to_read - done, kChunk);
    SAData data{};
    data.fread = SADataFRead{file, static_cast<uint8_t*>(buff) + done, static_cast<uint16_t>(chunk)};
    size_t moved = request(file->storage, StorageCommandFileRead, &data).uint16_value;
    done += moved;
    if (file->error_id != FSE_OK || moved < chunk) break;
  }
  return done;
}

// Splits like storage_file_read. A total below to_write can come with error_id still FSE_OK, as on
// a full card, so callers compare the count as well as the error.
size_t storage_file_write(File* file, const void* buff, size_t to_write) {
  kova_check(file != nullptr);
  size_t done = 0;
  while (done < to_write) {
    size_t chunk = std::min(to_write - done, kChunk);
    SAData data{};
    data.fwrite = SADataFWrite{file, static_cast<const uint8_t*>(buff) + done, static_cast<uint16_t>(chunk)};
    size_t moved = request(file->storage, StorageCommandFileWrite, &data).uint16_value;
    done += moved;
    if (file->error_id != FSE_OK || moved < chunk) break;
  }
  return done;
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
  kova_check(file != nullptr);
  SAData data{};
  data.fseek = SADataFSeek{file, offset, from_start};
  return request(file->storage, StorageCommandFileSeek, &data).bool_value;
}

uint64_t storage_file_tell(File* file) { return file_request64(file, StorageCommandFileTell); }
bool storage_file_truncate(File* file) { return file_request(file, StorageCommandFileTruncate); }
uint64_t storage_file_size(File* file) { return file_request64(file, StorageCommandFileSize); }
bool storage_file_eof(File* file) { return file_request(file, StorageCommandFileEof); }

// Fetches one entry per call. False means either that no entry is left or that reading failed, so
// callers look at error_id to tell a complete listing from a broken one.
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
  kova_check(file != nullptr);
  SAData data{};
  data.dread = SADataDRead{file, fileinfo, name, name_length};
  return request(file->storage, StorageCommandDirRead, &data).bool_value;
}

FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp) {
  kova_check(path != nullptr && timestamp != nullptr);
  SAData data{};
  data.ctimestamp = SADataCTimestamp{path, timestamp, caller()};
  return request(storage, StorageCommandCommonTimestamp, &data).error_value;
}

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
  kova_check(path != nullptr);
  SAData data{};
  data.cstat = SADataCStat{path, fileinfo, caller()};
  return request(storage, StorageCommandCommonStat, &data).error_value;
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
  return path_request(storage, StorageCommandCommonRemove, path);
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
  return path_request(storage, StorageCommandCommonMkDir, path);
}

FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space,
                                bool* is_read_only) {
  kova_check(fs_path != nullptr);
  // The service writes to this local, so callers that do not care about the flag may pass null for
  // is_read_only.
  bool read_only = false;
  SAData data{};
  data.cfsinfo = SADataCFSInfo{fs_path, total_space, free_space, &read_only, caller()};
  FS_Error error = request(storage, StorageCommandCommonFSInfo, &data).error_value;
  if (is_read_only != nullptr) *is_read_only = read_only;
  return error;
}

// With check_subdir set, path2 may also lie below path1, so the order of the two paths matters
// then.
bool storage_internal_equivalent_path(Storage* storage, const char* path1, const char* path2, bool check_subdir) {
  kova_check(path1 != nullptr && path2 != nullptr);
  SAData data{};
  data.cequivpath = SADataCEquivPath{path1, path2, check_subdir, caller()};
  return request(storage, StorageCommandCommonEquivalentPath, &data).bool_value;
}

bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2) {
  return storage_internal_equivalent_path(storage, path1, path2, false);
}

void storage_backup_set_readonly(Storage* storage, bool readonly) {
  SAData data{};
  data.readonly = SAReadOnly{readonly};
  request(storage, StorageCommandBackupReadOnly, &data);
}

FS_Error storage_sd_format(Storage* storage, const char* path) {
  return path_request(storage, StorageCommandSDFormat, path);
}
FS_Error storage_sd_make_filesystem(Storage* storage, const char* path) {
  return path_request(storage, StorageCommandSDMakePartitions, path);
}
FS_Error storage_sd_status(Storage* storage, const char* path) {
  return path_request(storage, StorageCommandSDStatus, path);
}

FS_Error storage_sd_remount(Storage* storage) {
  SAData data{};
  return request(storage, StorageCommandSDRemount, &data).error_value;
}

FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info) {
  kova_check(path != nullptr && info != nullptr);
  SAData data{};
  data.sdinfo = SAInfo{path, info, caller()};
  return request(storage, StorageCommandSDInfo, &data).error_value;
}

// False also covers a directory at that path and any failed stat, so it does not prove that the
// name is free.
bool storage_file_exists(Storage* storage, const char* path) {
  FileInfo info{};
  return storage_common_stat(storage, path, &info) == FSE_OK && !file_info_is_dir(&info);
}

bool storage_dir_exists(Storage* storage, const char* path) {
  FileInfo info{};
  return storage_common_stat(storage, path, &info) == FSE_OK && file_info_is_dir(&info);
}

bool storage_common_exists(Storage* storage, const char* path) {
  return storage_common_stat(storage, path, nullptr) == FSE_OK;
}

bool storage_simply_remove(Storage* storage, const char* path) {
  FS_Error error = storage_common_remove(storage, path);
  return error == FSE_OK || error == FSE_NOT_EXIST;
}

bool storage_simply_mkdir(Storage* storage, const char* path) {
  FS_Error error = storage_common_mkdir(storage, path);
  return error == FSE_OK || error == FSE_EXIST;
}

// Removes a tree with one handle and no recursion, so depth costs only path text. Files go as they
// are read; at a subdirectory the walk moves into it, and an emptied directory is removed and its
// parent read again from the start. With /ext/a holding f and b/g, and f read first: f goes, then
// b/g, then b, then a is reopened, found empty and removed. The first failure returns false, and
// what was deleted until then stays deleted.
bool storage_simply_remove_recursive(Storage* storage, const char* path) {
  kova_check(storage != nullptr && path != nullptr);
  // Settles a file, an empty directory or a missing path at once; only a failure here starts the
  // walk.
  if (storage_simply_remove(storage, path)) {
    return true;
  }
  std::string root = path;
  std::string current = root;
  File* dir = storage_file_alloc(storage);
  std::unique_ptr<char[]> buffer(new char[257]);  // off the caller's small stack
  char* name = buffer.get();
  for (;;) {
    if (!storage_dir_open(dir, current.c_str())) {
      storage_file_free(dir);
      return false;
    }
    FileInfo info;
    bool descended = false;
    while (storage_dir_read(dir, &info, name, 257)) {
      std::string child = current + "/" + name;
      if (file_info_is_dir(&info)) {
        current = child;
        descended = true;
        break;
      }
      if (!storage_simply_remove(storage, child.c_str())) {
        storage_file_free(dir);
        return false;
      }
    }
    // The single handle has to be closed before it can open the child or the parent, and before
    // this directory is removed.
    storage_dir_close(dir);
    if (descended) continue;
    if (!storage_simply_remove(storage, current.c_str())) {
      storage_file_free(dir);
      return false;
    }
    if (current == root) {
      storage_file_free(dir);
      return true;
    }
    // Goes up one level: "/ext/a/b" becomes "/ext/a". A root given as "/ext/a/" works too, since
    // its child is "/ext/a//b" and the cut at the last slash gives "/ext/a/" again, which equals
    // root.
    current = current.substr(0, current.rfind('/'));
  }
}

FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path) {
  kova_check(storage != nullptr && old_path != nullptr && new_path != nullptr);
  FileInfo info{};
  FS_Error error = storage_common_stat(storage, old_path, &info);
  if (error != FSE_OK) return error;
  if (file_info_is_dir(&info)) return storage_copy_recursive(storage, old_path, new_path);
  return copy_file(storage, old_path, new_path);
}

FS_Error storage_copy_recursive(Storage* storage, const char* old_path, const char* new_path) {
  kova_check(storage != nullptr && old_path != nullptr && new_path != nullptr);
  // A tree copied into itself would grow for ever.
  if (inside(storage, old_path, new_path)) return FSE_INVALID_NAME;
  // Not storage_simply_mkdir: an existing target is reported as an error instead of being merged
  // into.
  FS_Error error = storage_common_mkdir(storage, new_path);
  if (error != FSE_OK) return error;
  // One walker and two texts on the heap, however deep the tree: the
  // caller may be a console command with a small stack.
  DirWalk* walker = dir_walk_alloc(storage);
  KovaString* entry = kova_string_alloc();
  KovaString* target = kova_string_alloc();
  // Length of the prefix to replace. For "/ext/a" it is 6, so the entry "/ext/a/b/c" leaves
  // "/b/c", the slash is skipped, and with new_path "/ext/z" the target is "/ext/z/b/c".
  const size_t cut = std::strlen(old_path);
  if (!dir_walk_open(walker, old_path)) {
    error = dir_walk_get_error(walker);
  }
  while (error == FSE_OK) {
    FileInfo info{};
    DirWalkResult result = dir_walk_read(walker, entry, &info);
    if (result == DirWalkLast) break;
    if (result == DirWalkError) {
      error = dir_walk_get_error(walker);
      break;
    }
    // The walker names entries "<old_path>/<rest>"; a source given with a
    // trailing "/" leaves no separator before the rest.
    const char* rest = kova_string_get_cstr(entry) + cut;
    while (*rest == '/') ++rest;
    kova_string_printf(target, "%s/%s", new_path, rest);
    // A directory is only created here; its contents come as later entries, so the walker has to
    // name a directory before what it holds. The first error ends the loop, and entries already
    // copied stay.
    error = file_info_is_dir(&info) ? storage_common_mkdir(storage, kova_string_get_cstr(target))
                                    : copy_file(storage, kova_string_get_cstr(entry), kova_string_get_cstr(target));
  }
  kova_string_free(target);
  kova_string_free(entry);
  dir_walk_free(walker);
  return error;
}

// Files try the service's own rename first. Directories, and files it cannot rename, are copied
// and then removed from the old place. Any failed stat of old_path is returned as
// FSE_INVALID_NAME.
FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path) {
  kova_check(storage != nullptr && old_path != nullptr && new_path != nullptr);
  FileInfo info{};
  if (storage_common_stat(storage, old_path, &info) != FSE_OK) return FSE_INVALID_NAME;
  if (file_info_is_dir(&info)) {
    if (storage_file_exists(storage, new_path) || storage_common_equivalent_path(storage, old_path, new_path) ||
        inside(storage, old_path, new_path)) {
      return FSE_INVALID_NAME;
    }
  } else {
    // Has to come before the steps below: they may remove new_path to make room, which would
    // delete the source if both names mean the same file.
    if (storage_common_equivalent_path(storage, old_path, new_path)) return FSE_OK;
    // On one storage the file moves in one step, and an existing file at
    // new_path keeps its old contents until the new ones are in its place.
    SAData data{};
    data.crename = SADataCRename{old_path, new_path, caller()};
    const FS_Error moved = request(storage, StorageCommandCommonRename, &data).error_value;
    // Only FSE_NOT_IMPLEMENTED leads on to copying. Any other answer, success or error, is final,
    // so a failed rename does not go on to remove the file at new_path.
    if (moved != FSE_NOT_IMPLEMENTED) return moved;
    if (storage_file_exists(storage, new_path)) storage_common_remove(storage, new_path);
  }
  FS_Error error = storage_common_copy(storage, old_path, new_path);
  if (error != FSE_OK) return error;  // the source stays as it was
  // The copy is complete by now; FSE_INTERNAL means that some or all of the source still exists
  // beside it.
  return storage_simply_remove_recursive(storage, old_path) ? FSE_OK : FSE_INTERNAL;
}

// Tries filename, then filename1, filename2 and so on until a stat does not return FSE_OK. With
// log.txt and log1.txt present, "log" and ".txt" give "log2": the result carries neither directory
// nor extension.
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename, const char* fileextension,
                               KovaString* nextfilename, uint8_t max_len) {
  kova_check(storage != nullptr && dirname != nullptr && filename != nullptr && fileextension != nullptr);
  KovaString* candidate = kova_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
  uint32_t n = 0;
  while (storage_common_stat(storage, kova_string_get_cstr(candidate), nullptr) == FSE_OK) {
    ++n;
    kova_string_printf(candidate, "%s/%s%lu%s", dirname, filename, static_cast<unsigned long>(n), fileextension);
  }
  kova_string_free(candidate);
  // With "log" and a max_len of 3 there is no room for a digit, so the plain name is returned
  // although it is taken.
  if (n == 0 || max_len <= std::strlen(filename)) {
    kova_string_printf(nextfilename, "%s", filename);
  } else {
    kova_string_printf(nextfilename, "%s%lu", filename, static_cast<unsigned long>(n));
  }
}
