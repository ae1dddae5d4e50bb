/*
 * Connects the Mongoose web library to the firmware. One part is a file system table that turns
 * the library's file calls into storage calls, with a helper that reads a whole file into memory;
 * the other is a set of hooks for time, random bytes and log output. mongoose_glue_init installs
 * the hooks, while the file table is passed on through http_fs_get.
 */
#include "mongoose_glue.h"

#include <cstdarg>
#include <cstdlib>
#include <string>

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_random.h"
#include "storage/client/storage.h"

#define TAG "MongooseGlue"
#define TAG_MONGOOSE "Mongoose"

namespace {

// Output callback for mg_vxprintf, which hands over one character at a time; param is the string
// to grow.
void str_out(char ch, void* param) { static_cast<std::string*>(param)->push_back(ch); }

// Opens the record for one call and closes it after.
struct StorageRecord {
  // Tied to scope, so early returns close the record too.
  Storage* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  ~StorageRecord() { kova_record_close(RECORD_STORAGE); }
};

int fs_stat(const char* path, size_t* size, time_t* mtime) {
  KOVA_LOG_D(TAG, "fs_stat: %s", path);
  StorageRecord rec;
  FileInfo info{};
  // Zero flags tell the library that the path does not exist.
  if (storage_common_stat(rec.storage, path, &info) != FSE_OK) return 0;
  uint32_t stamp = 0;
  // A missing time stamp is no failure: the file is still reported, with time 0.
  if (storage_common_timestamp(rec.storage, path, &stamp) != FSE_OK) stamp = 0;
  if (size != nullptr) *size = static_cast<size_t>(info.size);
  if (mtime != nullptr) *mtime = static_cast<time_t>(static_cast<uint64_t>(stamp));
  return MG_FS_READ | MG_FS_WRITE | (file_info_is_dir(&info) ? MG_FS_DIR : 0);
}

void fs_list(const char* path, void (*fn)(const char*, void*), void* userdata) {
  KOVA_LOG_D(TAG, "fs_list: %s", path);
  StorageRecord rec;
  File* dir = storage_file_alloc(rec.storage);
  if (storage_dir_open(dir, path)) {
    char name[255];
    FileInfo info{};
    while (storage_dir_read(dir, &info, name, sizeof(name))) fn(name, userdata);
  }
  // Closed also when the open failed, so there is one way out for both cases.
  storage_dir_close(dir);
  storage_file_free(dir);
}

void* fs_open(const char* path, int flags) {
  KOVA_LOG_D(TAG, "fs_open: %s (flags: 0x%x)", path, static_cast<unsigned>(flags));
  if (flags & MG_FS_DIR) {
    KOVA_LOG_W(TAG, "TODO: %s MG_FS_DIR", "fs_open");
    return nullptr;
  }
  StorageRecord rec;
  File* file = storage_file_alloc(rec.storage);
  // The write flag decides: a call with both flags opens for reading and writing in append mode.
  bool ok = (flags & MG_FS_WRITE) ? storage_file_open(file, path, FSAM_READ_WRITE, FSOM_OPEN_APPEND)
                                  : storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
  if (!ok) {
    storage_file_close(file);
    storage_file_free(file);
    return nullptr;
  }
  return file;
}

void fs_close(void* fd) {
  KOVA_LOG_D(TAG, "fs_close: fd=%p", fd);
  auto* file = static_cast<File*>(fd);
  storage_file_close(file);
  storage_file_free(file);
}

size_t fs_read(void* fd, void* buf, size_t len) {
  size_t result = storage_file_read(static_cast<File*>(fd), buf, len);
  KOVA_LOG_T(TAG, "fs_read: fd=%p, len=%zu, result=%zu", fd, len, result);
  return result;
}

size_t fs_write(void* fd, const void* buf, size_t len) {
  KOVA_LOG_T(TAG, "fs_write: fd=%p, len=%zu", fd, len);
  size_t result = storage_file_write(static_cast<File*>(fd), buf, len);
  KOVA_LOG_T(TAG, "fs_write: result=%zu", result);
  return result;
}

size_t fs_seek(void* fd, size_t offset) {
  // Returns 1 or 0 for success, not the new position. The offset is cut to 32 bits.
  size_t result = storage_file_seek(static_cast<File*>(fd), static_cast<uint32_t>(offset), true) ? 1 : 0;
  KOVA_LOG_D(TAG, "fs_seek: fd=%p, offset=%zu, result=%zu", fd, offset, result);
  return result;
}

bool fs_rename(const char* from, const char* to) {
  KOVA_LOG_D(TAG, "fs_rename: %s -> %s", from, to);
  KOVA_LOG_W(TAG, "TODO: %s", "fs_rename");
  return false;
}

bool fs_remove(const char* path) {
  KOVA_LOG_D(TAG, "fs_remove: %s", path);
  StorageRecord rec;
  return storage_common_remove(rec.storage, path) == FSE_OK;
}

bool fs_mkdir(const char* path) {
  KOVA_LOG_D(TAG, "fs_mkdir: %s", path);
  StorageRecord rec;
  FS_Error err = storage_common_mkdir(rec.storage, path);
  KOVA_LOG_D(TAG, "fs_mkdir: result=%d", static_cast<int>(err));
  return err == FSE_OK;
}

}  // namespace

// The entries are matched by position, so they must stay in the order of mg_fs's members.
struct mg_fs mg_fs_tessand = {fs_stat,  fs_list, fs_open,   fs_close,  fs_read,
                              fs_write, fs_seek, fs_rename, fs_remove, fs_mkdir};

struct mg_fs* http_fs_get(void) {
  return &mg_fs_tessand;
}

// Returns the file as a zero-terminated block that the caller releases with free. Null stands for
// a missing, empty or too large file as well as for a failed read, and *size is then left as it
// was.
char* http_fs_read_file(const char* path, size_t max_size, size_t* size) {
  kova_check(path != nullptr && size != nullptr);
  size_t length = 0;
  if (fs_stat(path, &length, nullptr) == 0 || length == 0 || length > max_size) return nullptr;
  void* fd = fs_open(path, MG_FS_READ);
  if (fd == nullptr) return nullptr;
  // One byte more than the file, for the terminator.
  auto* text = static_cast<char*>(malloc(length + 1));
  const size_t got = text != nullptr ? fs_read(fd, text, length) : 0;
  fs_close(fd);
  // Covers a failed malloc too: got is then 0 while length is at least 1, and free accepts the
  // null.
  if (got != length) {
    free(text);
    return nullptr;
  }
  text[length] = '\0';
  *size = length;
  return text;
}

namespace {

// The tick is 32 bits and wraps every 2^32 ms (49.7 days), but the
// library's timers and time-outs hold absolute times: its clock goes on past
// the wrap, the high word counting the wraps seen. The web server's poll
// reads it at least once a second, far more often than the tick wraps.
uint64_t glue_millis(void) {
  static uint64_t last;
  // The tick is read inside the section on purpose. A thread that read it before, and was then
  // overtaken by another call, would hold a tick below last and count a wrap that never happened.
  KOVA_CRITICAL_ENTER();
  const uint32_t tick = kova_get_tick();
  uint64_t high = last & ~uint64_t{0xFFFFFFFF};
  // With last at 0xFFFFFFF0 and a tick of 0x10, the high word goes up by one and the result is
  // 0x100000010, 32 ms later.
  if (tick < static_cast<uint32_t>(last)) high += uint64_t{1} << 32;
  last = high | tick;
  const uint64_t now = last;
  KOVA_CRITICAL_EXIT();
  return now;
}

bool glue_random(void* buf, size_t len) {
  kova_hal_random_fill_buf(static_cast<uint8_t*>(buf), static_cast<uint32_t>(len));
  return true;
}

// The library's lines go to the log output as they are: its own level
// (mg_log_set) decides which it says, in place of the log's.
void glue_log_prefix(int level, const char*, int line, const char* fname) {
  const char* colour = "\033[0m";
  const char* letter = " ";
  switch (level) {
    case MG_LL_ERROR: colour = "\033[0;31m", letter = "E"; break;
    case MG_LL_INFO: colour = "\033[0;32m", letter = "I"; break;
    case MG_LL_DEBUG: colour = "\033[0;34m", letter = "D"; break;
    case MG_LL_VERBOSE: colour = "\033[0;35m", letter = "T"; break;
    default: break;
  }
  std::string text;
  // Used for both pieces in turn; mg_snprintf cuts off what does not fit, such as a very long file
  // name.
  char head[160];
  const unsigned long tick = static_cast<unsigned long>(kova_get_tick());
  if (kova_log_get_colour()) {
    mg_snprintf(head, sizeof(head), "%lu %s[%s][%s] \033[0m", tick, colour, letter, TAG_MONGOOSE);
  } else {
    mg_snprintf(head, sizeof(head), "%lu [%s][%s] ", tick, letter, TAG_MONGOOSE);
  }
  text += head;
  mg_snprintf(head, sizeof(head), "%s:%u ", fname, static_cast<unsigned>(line));
  text += head;
  kova_log_puts(text.c_str());
}

void glue_log(const char* fmt, va_list* ap) {
  std::string text;
  // Formatting into a string puts no limit on the message length, and the line goes out in one
  // call.
  mg_vxprintf(str_out, &text, fmt, ap);
  text += "\r\n";
  kova_log_puts(text.c_str());
}

// Has static storage because mg_hooks_set is given its address.
const mg_hooks kHooks = {glue_millis, glue_random, glue_log_prefix, glue_log};

}  // namespace

void mongoose_glue_init(void) {
  // The log level is looked at once, below, so a later change to it does not reach the library.
  mg_hooks_set(&kHooks);
  // A log set to say nothing (the simulator's --log-level none) silences
  // the library too; any other level leaves the library's own.
  if (kova_log_get_level() == KovaLogLevelNone) mg_log_set(MG_LL_NONE);
}
