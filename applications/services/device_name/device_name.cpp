/*
 * Keeps the device's name as plain bytes in a file and reads it from there at each get, with no
 * copy in memory. Get and set hold one mutex through their whole file access, and get repairs a
 * missing or unusable file by writing the default. Set checks the name before it touches the card.
 * Parsing and JSON escaping work on their arguments alone and need no lock.
 */
#include "device_name/device_name.h"

#include <cstdlib>
#include <cstring>

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova/core/mutex.h"
#include "kova/core/record.h"
#include "storage/client/storage.h"

#define TAG "Name"

struct DeviceName {
  KovaMutex* lock;
};

namespace {

constexpr const char* kSettingsDir = "/ext/apps_data/settings";

// Held for the whole read or write.
struct Locked {
  // The destructor releases the mutex, so the early returns in device_name_set need no release of
  // their own.
  explicit Locked(DeviceName* d) : device_name(d) {
    kova_check(kova_mutex_acquire(d->lock, KovaWaitForever) == KovaStatusOk);
  }
  ~Locked() { kova_check(kova_mutex_release(device_name->lock) == KovaStatusOk); }
  DeviceName* device_name;
};

// Changes `name` only on success; after false the caller has to fill it, as device_name_get does
// with the default.
bool read_name(Storage* storage, KovaString* name) {
  StorageFilePtr file(storage_file_alloc(storage));
  if (!storage_file_open(file.get(), DEVICE_NAME_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
    KOVA_LOG_W(TAG, "Unable to open file config");
    return false;
  }
  // An empty file would fail in the parse too; testing it here gives it a log line of its own.
  if (storage_file_size(file.get()) == 0) {
    KOVA_LOG_W(TAG, "File is empty");
    return false;
  }
  uint8_t bytes[kDeviceNameMaxSize];
  const size_t read = storage_file_read(file.get(), bytes, sizeof bytes);
  if (!device_name_parse(bytes, read, name)) {
    KOVA_LOG_W(TAG, "Unable to read name from file");
    return false;
  }
  return true;
}

bool save_name(Storage* storage, const char* name) {
  // The parent directory comes first, since the settings directory is created inside it.
  if (!storage_simply_mkdir(storage, "/ext/apps_data") || !storage_simply_mkdir(storage, kSettingsDir)) {
    KOVA_LOG_W(TAG, "Unable to create settings dir");
    return false;
  }
  StorageFilePtr file(storage_file_alloc(storage));
  // Creating anew drops the old contents, so a shorter name leaves no tail of a longer one behind.
  if (!storage_file_open(file.get(), DEVICE_NAME_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
    KOVA_LOG_W(TAG, "Unable to create name file");
    return false;
  }
  const size_t size = std::strlen(name);
  // The terminating zero is not stored; the file's length ends the name. A partial write counts as
  // a failure.
  if (storage_file_write(file.get(), name, size) != size) {
    KOVA_LOG_W(TAG, "Unable to write name");
    return false;
  }
  return true;
}

void set_error(KovaString* error, const char* text) {
  if (error != nullptr) kova_string_set_str(error, text);
}

}  // namespace

bool device_name_parse(const uint8_t* bytes, size_t size, KovaString* name) {
  if (size > kDeviceNameMaxSize) size = kDeviceNameMaxSize;
  // For the six bytes "Bar", zero, "xy" the zero is found at index 3, so the name is "Bar".
  // Without a zero all the bytes count, and a leading zero gives length 0 and false, with `name`
  // left as it was.
  const auto* end = static_cast<const uint8_t*>(std::memchr(bytes, 0, size));
  const size_t length = end != nullptr ? size_t(end - bytes) : size;
  if (length == 0) return false;
  kova_string_reset(name);
  for (size_t i = 0; i < length; ++i) kova_string_push_back(name, static_cast<char>(bytes[i]));
  return true;
}

void device_name_escape_json(const char* name, KovaString* out) {
  for (const char* p = name; *p != '\0'; ++p) {
    // As a signed char, a UTF-8 byte from 0x80 up would be negative, pass the test for less than
    // 0x20 and be escaped. Unsigned, it is copied unchanged.
    const auto c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': kova_string_cat_str(out, "\\\""); break;
      case '\\': kova_string_cat_str(out, "\\\\"); break;
      case '\n': kova_string_cat_str(out, "\\n"); break;
      case '\r': kova_string_cat_str(out, "\\r"); break;
      case '\t': kova_string_cat_str(out, "\\t"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          kova_string_cat_printf(out, "\\u%04x", c);
        } else {
          kova_string_push_back(out, static_cast<char>(c));
        }
    }
  }
}

void device_name_get(DeviceName* device_name, KovaString* name) {
  kova_check(device_name != nullptr && name != nullptr);
  Locked locked(device_name);
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  // The caller gets a name in every case. If saving the default fails, that is only logged, and
  // the next get finds the file unusable again and makes another attempt.
  if (!read_name(storage, name)) {
    kova_string_set_str(name, DEVICE_NAME_DEFAULT);
    KOVA_LOG_I(TAG, "Default name used");
    if (!save_name(storage, DEVICE_NAME_DEFAULT)) KOVA_LOG_E(TAG, "Failed to save name");
  }
  kova_record_close(RECORD_STORAGE);
}

bool device_name_set(DeviceName* device_name, const char* name, KovaString* error) {
  kova_check(device_name != nullptr && name != nullptr);
  Locked locked(device_name);
  const size_t size = std::strlen(name);
  if (size == 0) {
    set_error(error, "Name is empty");
    return false;
  }
  // Counts bytes: ten letters of two bytes each just fit, an eleventh is refused.
  if (size > kDeviceNameMaxSize) {
    if (error != nullptr) kova_string_printf(error, "Name exceeds %d symbols", static_cast<int>(kDeviceNameMaxSize));
    return false;
  }
  for (size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) {
      set_error(error, "Name has control characters");
      return false;
    }
  }
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  const bool saved = save_name(storage, name);
  kova_record_close(RECORD_STORAGE);
  if (!saved) {
    set_error(error, "Failed to save name");
    return false;
  }
  KOVA_LOG_I(TAG, "New name: %s", name);
  return true;
}

void device_name_startup(void) {
  auto* device_name = static_cast<DeviceName*>(malloc(sizeof(DeviceName)));
  // The mutex must exist before the record is created, because from then on other threads can find
  // the record and call get or set.
  device_name->lock = kova_mutex_alloc(KovaMutexTypeNormal);
  kova_record_create(RECORD_DEVICE_NAME, device_name);
  KovaString* name = kova_string_alloc();
  // Called for its side effect as well: on a card without a usable name it writes the default
  // file.
  device_name_get(device_name, name);
  KOVA_LOG_I(TAG, "Device name: %s", kova_string_get_cstr(name));
  kova_string_free(name);
}
