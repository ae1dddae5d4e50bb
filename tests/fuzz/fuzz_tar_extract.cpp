// Tar extraction through the storage service: an archive (plain, or
// compressed ".ths") on the card is unpacked into /ext/dst. Nothing outside
// /ext/dst may change, whatever the archive holds.
//
// Input: one byte (bit 0: compressed), then the archive file's bytes.
#include <cstdint>
#include <map>
#include <string>

#include "kova/core/record.h"
#include "support/fuzz_runtime.h"
#include "support/fuzz_storage.h"
#include "toolbox/tar/tar_archive.h"

namespace {

const char kDestination[] = "/ext/dst";

// Files that must survive every archive: beside, above and in a folder
// whose name starts like the destination's.
void lay_out(Storage* storage) {
  storage_common_mkdir(storage, "/ext/keep");
  storage_common_mkdir(storage, "/ext/dstx");
  storage_test_put(storage, "/ext/keep/a.txt", "kept");
  storage_test_put(storage, "/ext/dstx/b.txt", "also kept");
  storage_test_put(storage, "/ext/top.txt", "top");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_storage_boot();
  fuzz_runtime_run([] {
    auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
    lay_out(storage);
    kova_record_close(RECORD_STORAGE);
  }, 60'000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool compressed = data[0] & 1;
  const char* archive_path = compressed ? "/ext/in/archive.ths" : "/ext/in/archive.tar";
  fuzz_runtime_run([&] {
    auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
    storage_common_mkdir(storage, "/ext/in");
    std::string archive_bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (!storage_test_put(storage, archive_path, archive_bytes)) fuzz_fail("the archive could not be written");
    auto before = fuzz_storage_snapshot(storage, "/ext", kDestination);
    size_t heap = fuzz_runtime_free_heap();

    TarArchive* archive = tar_archive_alloc(storage);
    TarOpenMode mode = tar_archive_get_mode_for_path(archive_path);
    if (mode != (compressed ? TarOpenModeReadHeatshrink : TarOpenModeRead)) fuzz_fail("the mode for the path");
    storage_simply_mkdir(storage, kDestination);
    if (tar_archive_open(archive, archive_path, mode)) tar_archive_unpack_to(archive, kDestination, nullptr);
    tar_archive_free(archive);

    if (fuzz_runtime_free_heap() != heap) fuzz_fail("extraction left firmware heap behind");
    auto after = fuzz_storage_snapshot(storage, "/ext", kDestination);
    if (after != before) {
      for (const auto& [path, content] : after) {
        if (before.count(path) == 0 || before[path] != content) fprintf(stderr, "changed: %s\n", path.c_str());
      }
      for (const auto& [path, content] : before) {
        if (after.count(path) == 0) fprintf(stderr, "gone: %s\n", path.c_str());
      }
      fuzz_fail("the extraction changed the card outside its destination");
    }
    storage_simply_remove_recursive(storage, kDestination);
    storage_simply_remove_recursive(storage, "/ext/in");
    kova_record_close(RECORD_STORAGE);
  }, 120'000);
  return 0;
}
