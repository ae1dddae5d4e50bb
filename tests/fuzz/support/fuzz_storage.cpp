/*
 * Prepares a simulated memory card with the storage service running on it, and records folder
 * trees as maps from path to content. A forked child boots the firmware and formats the blank
 * card; the parent then boots over the same data folder and mounts the result. Snapshots need that
 * boot to have finished, since they read through the service.
 */
#include "fuzz_storage.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "fuzz_runtime.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"

namespace {

std::string g_dir;

// The folder name must be set before this call and stay unchanged after it, as the runtime's
// configuration keeps the bare pointer.
void boot(bool format) {
  fuzz_runtime_boot(FuzzRuntimeConfig{true, true, g_dir.c_str(),
                                      [] {
                                        KovaThread* s =
                                            kova_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
                                        kova_thread_set_appid(s, "storage");
                                        kova_thread_start(s);
                                      },
                                      nullptr});
  fuzz_runtime_wait([](void*) { return kova_record_exists(RECORD_STORAGE); }, nullptr, 60'000, "the storage record");
  if (!format) return;
  fuzz_runtime_run(
      [] {
        auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
        if (storage_sd_make_filesystem(storage, "/") != FSE_OK) fuzz_fail("the card could not be formatted");
        kova_record_close(RECORD_STORAGE);
      },
      600'000);
}

}  // namespace

void fuzz_storage_boot() {
  // The card image lives in a data folder of this process. A blank card is
  // formatted by the firmware's own routine in a first start (a child
  // process, as a separate start of the simulator); this start mounts it.
  char dir[] = "/tmp/tavo-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) fuzz_fail("no data folder");
  g_dir = dir;
  std::atexit([] { std::filesystem::remove_all(g_dir); });
  // The fork comes before the parent boots anything, so the child's runtime state stays in the
  // child and only the files in the data folder carry over.
  pid_t child = fork();
  if (child == 0) {
    boot(true);
    std::fflush(nullptr);
    // Skips the exit handlers, one of which would delete the folder the parent is about to use.
    // That also skips the flushing of streams, hence the call before it.
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child that ends in fuzz_fail dies by a signal, so the first test catches it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fuzz_fail("the first start that formats the card failed");
  boot(false);
  fuzz_runtime_run(
      [] {
        auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
        if (storage_common_mkdir(storage, "/ext/keep") != FSE_OK) fuzz_fail("no /ext on the formatted card");
        kova_record_close(RECORD_STORAGE);
      },
      60'000);
}

namespace {

void snapshot_into(Storage* storage, const std::string& dir, const std::string& except,
                   std::map<std::string, std::string>* out, int depth) {
  File* d = storage_file_alloc(storage);
  std::vector<std::pair<std::string, bool>> entries;
  if (storage_dir_open(d, dir.c_str())) {
    FileInfo info;
    char name[256];
    while (storage_dir_read(d, &info, name, sizeof name)) {
      entries.emplace_back(dir + "/" + name, (info.flags & FSF_DIRECTORY) != 0);
    }
  }
  // The folder is closed before its subfolders are entered, so recursion does not hold one open
  // handle per level.
  storage_file_free(d);
  for (const auto& [path, is_dir] : entries) {
    // The added slash limits the match to whole names: "/ext/a" leaves out "/ext/a/b" but keeps
    // "/ext/ab".
    if (path == except || path.rfind(except + "/", 0) == 0) continue;
    // A file's content gets a leading "=", so an empty file ("=") differs from a folder ("").
    if (is_dir) {
      (*out)[path] = "";
      if (depth < 16) snapshot_into(storage, path, except, out, depth + 1);
    } else {
      (*out)[path] = "=" + storage_test_get(storage, path);
    }
  }
}

}  // namespace

std::map<std::string, std::string> fuzz_storage_snapshot(Storage* storage, const std::string& root,
                                                         const std::string& except) {
  std::map<std::string, std::string> out;
  snapshot_into(storage, root, except, &out, 0);
  return out;
}
