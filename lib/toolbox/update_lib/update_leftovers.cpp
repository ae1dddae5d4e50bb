#include "toolbox/update_lib/update_leftovers.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kova/core/log.h"
#include "kova/core/record.h"
#include "storage/client/storage.h"
#include "toolbox/update_lib/update_config.h"
#include "toolbox/update_lib/update_fw_tar.h"

#define TAG "UpdateLeftovers"

namespace {

constexpr const char* kUpdateFolder = "/ext/update";
constexpr const char* kUploadPath = "/ext/update/upload.tar";
constexpr const char* kUpdateManifest = "/ext/update/update.json";
constexpr size_t kNameSize = 256;
constexpr size_t kPointerMax = 255;

// A path file's text of 1 to 255 bytes; empty when there is none.
std::string read_path_file(Storage* storage, const char* name) {
  File* file = storage_file_alloc(storage);
  std::string path(kPointerMax + 1, '\0');
  size_t got = 0;
  if (storage_file_open(file, name, FSAM_READ, FSOM_OPEN_EXISTING)) {
    got = storage_file_read(file, path.data(), path.size());
  }
  storage_file_close(file);
  storage_file_free(file);
  path.resize(got <= kPointerMax ? got : 0);
  return path;
}

// The folder of the manifest the pointer file names; empty without one.
std::string staged_folder(Storage* storage) {
  const std::string path = read_path_file(storage, UPDATE_POINTER_FILE_PATH);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::vector<std::string> folders_in(Storage* storage, const char* path) {
  std::vector<std::string> folders;
  File* dir = storage_file_alloc(storage);
  if (storage_dir_open(dir, path)) {
    std::string name(kNameSize, '\0');
    FileInfo info{};
    while (storage_dir_read(dir, &info, name.data(), kNameSize)) {
      if (file_info_is_dir(&info)) folders.push_back(std::string(path) + "/" + name.c_str());
    }
  }
  storage_dir_close(dir);
  storage_file_free(dir);
  return folders;
}

}  // namespace

bool update_leftovers_mark(Storage* storage, const char* folder) {
  File* file = storage_file_alloc(storage);
  const size_t size = std::strlen(folder);
  bool ok = size > 0 && size <= kPointerMax &&
            storage_file_open(file, UPDATE_STAGING_MARK_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
            storage_file_write(file, folder, size) == size;
  if (storage_file_is_open(file)) ok = storage_file_close(file) && ok;
  storage_file_free(file);
  if (!ok) KOVA_LOG_E(TAG, "Failed to mark the staging of %s", folder);
  return ok;
}

bool update_leftovers_unmark(Storage* storage) {
  const FS_Error error = storage_common_remove(storage, UPDATE_STAGING_MARK_PATH);
  return error == FSE_OK || error == FSE_NOT_EXIST;
}

namespace {

// A staging folder is "update" beside a bundle on the card: a mark that names
// anything else (a card written elsewhere) removes nothing.
bool is_staging_folder(std::string_view folder) {
  constexpr std::string_view kCard = "/ext/";
  constexpr std::string_view kName = "/update";
  if (folder.size() <= kCard.size() + kName.size() - 1 || !folder.starts_with(kCard) || !folder.ends_with(kName)) {
    return false;
  }
  size_t start = 1;
  while (start <= folder.size()) {
    const size_t end = std::min(folder.find('/', start), folder.size());
    const std::string_view name = folder.substr(start, end - start);
    if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

void update_leftovers_remove_marked(Storage* storage) {
  std::string folder = read_path_file(storage, UPDATE_STAGING_MARK_PATH);
  if (!folder.empty() && !is_staging_folder(folder)) {
    KOVA_LOG_W(TAG, "The staging mark names no staging folder: %s", folder.c_str());
    folder.clear();
  }
  if (!folder.empty() && storage_dir_exists(storage, folder.c_str())) {
    KOVA_LOG_I(TAG, "Removing a cut staging folder: %s", folder.c_str());
    storage_simply_remove_recursive(storage, folder.c_str());
  }
  if (folder.empty() || !storage_dir_exists(storage, folder.c_str())) update_leftovers_unmark(storage);
}

void update_leftovers_remove(void) {
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  // A staging that was cut goes whatever it holds, the pointer file's
  // folder included: its files are not the ones checked.
  update_leftovers_remove_marked(storage);
  // An upload still on the card was cut: what it was unpacking into goes
  // with it. Without one, only folders that never got their manifest do.
  const bool cut = storage_file_exists(storage, kUploadPath);
  if (cut) {
    KOVA_LOG_I(TAG, "Removing a cut upload: %s", kUploadPath);
    storage_simply_remove(storage, kUploadPath);
  }
  // A bundle unpacked beside /ext stages into the update folder itself:
  // its folders are its own files.
  const bool staging_itself = storage_file_exists(storage, kUpdateManifest);
  const std::string staged = staged_folder(storage);
  for (const std::string& folder : staging_itself ? std::vector<std::string>{} : folders_in(storage, kUpdateFolder)) {
    if (folder == staged) continue;
    if (!cut && storage_file_exists(storage, (folder + "/update.json").c_str())) continue;
    KOVA_LOG_I(TAG, "Removing a cut staging folder: %s", folder.c_str());
    storage_simply_remove_recursive(storage, folder.c_str());
  }
  kova_record_close(RECORD_STORAGE);
}

void update_leftovers_on_system_start(void) {
  if (!update_hold_take()) return;
  update_leftovers_remove();
  update_hold_give();
}
