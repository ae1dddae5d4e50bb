// Tar extraction through the storage service: an archive (plain, or
// compressed ".ths") on the card is unpacked into /ext/dst. Nothing outside
// /ext/dst may change, whatever the archive holds; and when the extraction
// reports success, every file entry is in /ext/dst with its data (as the
// archive reads on the host with microtar and heatshrink).
//
// Input: one byte (bit 0: compressed), then the archive file's bytes.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "heatshrink_decoder.h"
#include "kova/core/record.h"
#include "microtar.h"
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

// The tar stream inside the archive file: the file itself, or its
// decompressed bytes behind the 7-byte header. Empty when it does not decode.
std::string tar_stream(const std::string& file, bool compressed) {
  if (!compressed) return file;
  if (file.size() < 7 || file.compare(0, 4, "HSDS") != 0) return "";
  heatshrink_decoder* hsd =
      heatshrink_decoder_alloc(4096, static_cast<uint8_t>(file[5]), static_cast<uint8_t>(file[6]));
  if (hsd == nullptr) return "";
  std::string out;
  uint8_t buffer[4096];
  auto poll = [&] {
    size_t got = 0;
    HSD_poll_res r;
    do {
      r = heatshrink_decoder_poll(hsd, buffer, sizeof buffer, &got);
      out.append(reinterpret_cast<char*>(buffer), got);
    } while (r == HSDR_POLL_MORE && out.size() < (8u << 20));
  };
  for (size_t at = 7; at < file.size() && out.size() < (8u << 20);) {
    size_t taken = 0;
    heatshrink_decoder_sink(hsd, reinterpret_cast<const uint8_t*>(file.data()) + at, file.size() - at, &taken);
    at += taken;
    poll();
  }
  while (heatshrink_decoder_finish(hsd) == HSDR_FINISH_MORE && out.size() < (8u << 20)) poll();
  heatshrink_decoder_free(hsd);
  return out;
}

struct Stream {
  const std::string* bytes;
  size_t pos;
};
int stream_read(void* stream, void* out, unsigned size) {
  auto* s = static_cast<Stream*>(stream);
  if (s->pos > s->bytes->size() || size > s->bytes->size() - s->pos) return MTAR_EREADFAIL;
  std::memcpy(out, s->bytes->data() + s->pos, size);
  s->pos += size;
  return static_cast<int>(size);
}
const mtar_ops_t kStreamOps{stream_read, nullptr, nullptr, nullptr};

// The name as the card will hold it below the destination ("." and empty
// components dropped, as tar writes "./a"), or "" when FAT names would
// change it (trailing dots or spaces, characters they refuse).
std::string card_name(const std::string& name) {
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/') {
      auto c = static_cast<unsigned char>(name[i]);
      if (c < 0x20 || c >= 0x7F || std::strchr("\\\":*<>?|", c) != nullptr) return "";
      continue;
    }
    std::string part = name.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part.back() == '.' || part.back() == ' ' || part.front() == ' ') return "";
    out += (out.empty() ? "" : "/") + part;
  }
  return out;
}

std::string folded(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Each file entry's last data, by its name as the card matches names.
std::map<std::string, std::pair<std::string, std::string>> expected_files(const std::string& tar, bool* checkable) {
  std::map<std::string, std::pair<std::string, std::string>> files;
  Stream stream{&tar, 0};
  mtar_t t;
  mtar_init(&t, 'r', &kStreamOps, &stream);
  mtar_header_t h;
  while (mtar_read_header(&t, &h) == MTAR_ESUCCESS) {
    if (h.type != MTAR_TREG) continue;
    std::string name = card_name(h.name);
    if (name.empty()) *checkable = false;
    std::string data(h.size, '\0');
    if (h.size > 0 && mtar_read_data(&t, data.data(), h.size) != static_cast<int>(h.size)) *checkable = false;
    files[folded(name)] = {name, data};
  }
  mtar_close(&t);
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_storage_boot();
  fuzz_runtime_run(
      [] {
        auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
        lay_out(storage);
        kova_record_close(RECORD_STORAGE);
      },
      60'000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool compressed = data[0] & 1;
  const char* archive_path = compressed ? "/ext/in/archive.ths" : "/ext/in/archive.tar";
  fuzz_runtime_run(
      [&] {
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
        bool unpacked =
            tar_archive_open(archive, archive_path, mode) && tar_archive_unpack_to(archive, kDestination, nullptr);
        tar_archive_free(archive);
        if (unpacked) {
          bool checkable = true;
          auto files = expected_files(tar_stream(archive_bytes, compressed), &checkable);
          for (const auto& [key, entry] : files) {
            if (!checkable) break;
            std::string path = std::string(kDestination) + "/" + entry.first;
            if (storage_test_get(storage, path) != entry.second) {
              fprintf(stderr, "entry \"%s\" (%zu bytes)\n", entry.first.c_str(), entry.second.size());
              fuzz_fail("an extraction reported whole left a file without its data");
            }
          }
        }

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
      },
      120'000);
  return 0;
}
