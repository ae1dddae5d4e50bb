/*
 * Packs files and folders into tar archives and unpacks plain or heatshrink-compressed ones, with
 * microtar handling the format. Opening an archive picks a table of I/O callbacks: one works
 * directly on the storage file, the other decompresses through a CompressStreamDecoder and can
 * only read. Unpacking walks the entries with a callback that can filter and rename them before
 * they are written out. Packing recurses through a folder, or takes a header, data blocks and a
 * finalize call per file; ending the archive with tar_archive_finalize is left to the caller. An
 * archive object has one storage file, so opening another archive closes the previous one.
 */
#include "toolbox/tar/tar_archive.h"

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "heatshrink_decoder.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "microtar.h"
#include "toolbox/path/path.h"
#include "toolbox/tar/compress_stream.h"

#define TAG "TarArch"

namespace {

constexpr size_t kCopyBufferSize = 16384;
constexpr uint16_t kHeatshrinkInputBufferSize = 16384;
constexpr int kOpenAttempts = 10;
constexpr uint32_t kOpenRetryDelayMs = 25;
constexpr size_t kExtensionMax = 8;  // 7 characters and the terminator
// A FAT long name is up to 255 characters; one more byte for the terminator.
constexpr uint16_t kDirNameSize = 256 + 1;
constexpr uint32_t kHeatshrinkMagic = 0x53445348;  // "HSDS"

struct HeatshrinkStreamHeader {
  uint32_t magic;
  uint8_t version;
  uint8_t window_sz2;
  uint8_t lookahead_sz2;
};
// Bytes in the file, not sizeof: the struct above is padded to 8. The compressed data starts right
// after, at offset 7.
constexpr size_t kHeatshrinkHeaderSize = 7;

// Ties the decoder to the file it reads, as the stream pointer of heatshrink_ops. It owns the
// decoder, while the file belongs to the TarArchive.
struct HeatshrinkStream {
  CompressConfigHeatshrink heatshrink_config;
  File* stream;
  CompressStreamDecoder* decoder;
};

}  // namespace

struct TarArchive {
  Storage* storage;
  // Allocated once and reused for each archive opened; the close callbacks given to microtar close
  // it but do not free it.
  File* stream;
  // The archive being written, kept out of the folders added to it.
  KovaString* write_path;
  mtar_t tar;
  tar_unpack_file_cb unpack_cb;
  void* unpack_cb_context;
};

namespace {

struct TarArchiveDirectoryOpParams {
  TarArchive* archive;
  const char* work_dir;
  TarArchiveNameConverter converter;
};

KovaStringPtr string_alloc() { return KovaStringPtr(kova_string_alloc()); }

// ---- microtar over a storage file ----

int mtar_storage_file_read(void* stream, void* data, unsigned size) {
  size_t got = storage_file_read(static_cast<File*>(stream), data, size);
  // microtar gets the full count or an error; a partial read, as from a cut-off archive, counts as
  // a failure.
  return got == size ? static_cast<int>(size) : MTAR_EREADFAIL;
}

int mtar_storage_file_write(void* stream, const void* data, unsigned size) {
  size_t put = storage_file_write(static_cast<File*>(stream), data, size);
  return put == size ? static_cast<int>(size) : MTAR_EWRITEFAIL;
}

int mtar_storage_file_seek(void* stream, unsigned offset) {
  return storage_file_seek(static_cast<File*>(stream), offset, true) ? 0 : MTAR_ESEEKFAIL;
}

int mtar_storage_file_close(void* stream) {
  storage_file_close(static_cast<File*>(stream));
  return 0;
}

const mtar_ops_t filesystem_ops = {
    mtar_storage_file_read,
    mtar_storage_file_write,
    mtar_storage_file_seek,
    mtar_storage_file_close,
};

// ---- microtar over a compressed file ----

size_t file_read_cb(void* context, uint8_t* buffer, size_t size) {
  return storage_file_read(static_cast<File*>(context), buffer, size);
}

int mtar_heatshrink_file_read(void* stream, void* data, unsigned size) {
  auto* hs = static_cast<HeatshrinkStream*>(stream);
  return compress_stream_decoder_read(hs->decoder, static_cast<uint8_t*>(data), size) ? static_cast<int>(size)
                                                                                      : MTAR_EREADFAIL;
}

int mtar_heatshrink_file_seek(void* stream, unsigned offset) {
  auto* hs = static_cast<HeatshrinkStream*>(stream);
  // Offsets count decompressed bytes. The decoder cannot step back, so the start is reached by
  // restarting both sides: the file at its first compressed byte, then the decoder with its
  // buffered input dropped. Doing only one would decode data from the wrong place.
  if (offset == 0) {
    if (!storage_file_seek(hs->stream, kHeatshrinkHeaderSize, true)) {
      return MTAR_ESEEKFAIL;
    }
    compress_stream_decoder_rewind(hs->decoder);
    return 0;
  }
  return compress_stream_decoder_seek(hs->decoder, offset) ? 0 : MTAR_ESEEKFAIL;
}

int mtar_heatshrink_file_close(void* stream) {
  auto* hs = static_cast<HeatshrinkStream*>(stream);
  storage_file_close(hs->stream);
  compress_stream_decoder_free(hs->decoder);
  delete hs;
  return 0;
}

const mtar_ops_t heatshrink_ops = {
    mtar_heatshrink_file_read,
    nullptr,
    mtar_heatshrink_file_seek,
    mtar_heatshrink_file_close,
};

bool open_heatshrink(TarArchive* archive, const char* path) {
  File* file = archive->stream;
  uint8_t raw[kHeatshrinkHeaderSize];
  HeatshrinkStreamHeader header{};
  size_t got = storage_file_read(file, raw, sizeof raw);
  if (got == sizeof raw) {
    // Assembled lowest byte first, so the file begins with the letters H, S, D, S: 0x48, 0x53,
    // 0x44, 0x53. The cast keeps a top byte of 0x80 or more from shifting into the sign of an int.
    header.magic = raw[0] | raw[1] << 8 | raw[2] << 16 | static_cast<uint32_t>(raw[3]) << 24;
    header.version = raw[4];
    header.window_sz2 = raw[5];
    header.lookahead_sz2 = raw[6];
  }
  if (got != sizeof raw || header.magic != kHeatshrinkMagic) {
    storage_file_close(file);
    return false;
  }
  // The header comes with the file (an update bundle from the network, say):
  // sizes the decoder cannot work with are refused here.
  CompressConfigHeatshrink config{header.window_sz2, header.lookahead_sz2, kHeatshrinkInputBufferSize};
  CompressStreamDecoder* decoder = nullptr;
  if (header.window_sz2 >= HEATSHRINK_MIN_WINDOW_BITS && header.window_sz2 <= HEATSHRINK_MAX_WINDOW_BITS &&
      header.lookahead_sz2 >= HEATSHRINK_MIN_LOOKAHEAD_BITS && header.lookahead_sz2 < header.window_sz2) {
    decoder = compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, file_read_cb, file);
  }
  if (decoder == nullptr) {
    KOVA_LOG_E(TAG, "Unsupported compression in '%s': window %u, lookahead %u", path,
               static_cast<unsigned>(header.window_sz2), static_cast<unsigned>(header.lookahead_sz2));
    storage_file_close(file);
    return false;
  }
  // Ownership of hs passes to the tar here; mtar_heatshrink_file_close releases it together with
  // the decoder.
  auto* hs = new HeatshrinkStream{config, file, decoder};
  mtar_init(&archive->tar, 'r', &heatshrink_ops, hs);
  return true;
}

// Opens `path` on `file`, trying again while the storage refuses.
bool open_with_retries(File* file, const char* path, FS_AccessMode access, FS_OpenMode mode) {
  // The counter holds the tries remaining after this one, from 9 to 0. Every failure costs a 25 ms
  // delay, the last one too, so giving up takes at least 250 ms.
  for (int left = kOpenAttempts - 1; left >= 0; left--) {
    if (storage_file_open(file, path, access, mode)) {
      return true;
    }
    KOVA_LOG_W(TAG, "Failed to open '%s', reties: %d", path, left);
    storage_file_close(file);
    kova_delay_ms(kOpenRetryDelayMs);
  }
  return false;
}

// Entries come from outside (update bundles are downloaded): a name must stay
// below the destination. Both separators count, as the file system takes both.
bool entry_name_is_safe(const char* name) {
  std::string_view rest(name);
  if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
    return false;
  }
  while (!rest.empty()) {
    // Compares whole components, so a/../b is refused while a..b and ..a pass.
    size_t end = rest.find_first_of("/\\");
    if (rest.substr(0, end) == "..") {
      return false;
    }
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return true;
}

// The entry's name without "." components ("./a/./b" is "a/b"), as
// `tar -C dir .` writes names; "" for the destination itself.
std::string without_dot_components(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    size_t end = name.find('/');
    std::string_view part = name.substr(0, end);
    // Empty parts go too, so leading, doubled and trailing slashes vanish: ./a//b/ becomes a/b.
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    name = end == std::string_view::npos ? std::string_view{} : name.substr(end + 1);
  }
  return out;
}

// Copies the data of the entry the walk stands on; archive_extract_foreach_cb calls it before
// microtar moves to the next one. An existing file at dst_path is replaced, and an entry without
// data still creates its file.
bool archive_extract_current_file(TarArchive* archive, const char* dst_path) {
  mtar_t* tar = &archive->tar;
  StorageFilePtr out(storage_file_alloc(archive->storage));
  std::vector<uint8_t> buffer(kCopyBufferSize);
  if (!open_with_retries(out.get(), dst_path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
    return false;
  }
  while (!mtar_eof_data(tar)) {
    int got = mtar_read_data(tar, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (got <= 0) {
      return false;
    }
    // A short write is a truncated file, not a success.
    if (storage_file_write(out.get(), buffer.data(), static_cast<size_t>(got)) != static_cast<size_t>(got)) {
      return false;
    }
  }
  return true;
}

// Handles one entry. MTAR_ESUCCESS also stands for an entry passed over, so the walk goes on; a
// failure code makes tar_archive_unpack_to return false.
int archive_extract_foreach_cb(mtar_t* tar, const mtar_header_t* header, void* param) {
  (void)tar;
  auto* op = static_cast<TarArchiveDirectoryOpParams*>(param);
  TarArchive* archive = op->archive;
  bool is_directory = header->type == MTAR_TDIR;

  // The filter sees the name as stored in the archive, before any cleaning or conversion. A false
  // from it skips just this entry: rejecting a folder does not reject the files inside it.
  if (archive->unpack_cb != nullptr && !archive->unpack_cb(header->name, is_directory, archive->unpack_cb_context)) {
    KOVA_LOG_W(TAG, "filter: skipping entry \"%s\"", header->name);
    return MTAR_ESUCCESS;
  }
  const std::string entry_name = without_dot_components(header->name);
  if (is_directory && entry_name.empty()) {
    return MTAR_ESUCCESS;  // the destination itself
  }
  // Checks the stored name, because the cleaned one has lost its leading slash: /etc/x would look
  // like etc/x. Other entry types need no check, since they are passed over below without writing
  // anything.
  if ((is_directory || header->type == MTAR_TREG) && !entry_name_is_safe(header->name)) {
    KOVA_LOG_E(TAG, "refusing entry outside the destination \"%s\"", header->name);
    return MTAR_EFAILURE;
  }

  KovaStringPtr full_path = string_alloc();
  if (is_directory) {
    path_concat(op->work_dir, entry_name.c_str(), full_path.get());
    return storage_simply_mkdir(archive->storage, kova_string_get_cstr(full_path.get())) ? MTAR_ESUCCESS
                                                                                         : MTAR_EFAILURE;
  }
  if (header->type != MTAR_TREG) {
    KOVA_LOG_W(TAG, "not extracting unsupported type \"%s\"", header->name);
    return MTAR_ESUCCESS;
  }

  KOVA_LOG_D(TAG, "Extracting %u bytes to '%s'", header->size, header->name);
  if (entry_name.empty()) {
    KOVA_LOG_E(TAG, "file entry without a name \"%s\"", header->name);
    return MTAR_EFAILURE;
  }
  KovaStringPtr name = KovaStringPtr(kova_string_alloc_set_str(entry_name.c_str()));
  // Only files are converted. Folders are created under their unconverted names, so a converter
  // that changes the folder part points at a place this walk may not have made.
  if (op->converter != nullptr) {
    op->converter(name.get());
  }
  path_concat(op->work_dir, kova_string_get_cstr(name.get()), full_path.get());
  return archive_extract_current_file(archive, kova_string_get_cstr(full_path.get())) ? MTAR_ESUCCESS : MTAR_EFAILURE;
}

}  // namespace

TarArchive* tar_archive_alloc(Storage* storage) {
  kova_check(storage != nullptr);
  auto* archive = new TarArchive{};
  archive->storage = storage;
  archive->stream = storage_file_alloc(storage);
  archive->write_path = kova_string_alloc();
  return archive;
}

void tar_archive_free(TarArchive* archive) {
  kova_check(archive != nullptr);
  // Comes first: the close callback still uses the storage file freed next.
  mtar_close(&archive->tar);
  storage_file_free(archive->stream);
  kova_string_free(archive->write_path);
  delete archive;
}

// Decides by the extension alone: backup.ths is opened through the decoder, while backup.tar is
// read as plain tar. The write mode is never returned.
TarOpenMode tar_archive_get_mode_for_path(const char* path) {
  kova_check(path != nullptr);
  KovaStringPtr text = KovaStringPtr(kova_string_alloc_set_str(path));
  char ext[kExtensionMax] = {};
  path_extract_extension(text.get(), ext, sizeof ext);
  return std::strcmp(ext, ".ths") == 0 ? TarOpenModeReadHeatshrink : TarOpenModeRead;
}

bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode) {
  kova_check(archive != nullptr && path != nullptr);
  mtar_close(&archive->tar);  // an archive opened before is let go first
  // Forgets the last written archive; only the write mode sets the path again, and an empty one
  // turns off the comparison in tar_archive_add_dir.
  kova_string_reset(archive->write_path);
  File* file = archive->stream;
  switch (mode) {
    case TarOpenModeRead:
      if (!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        storage_file_close(file);
        return false;
      }
      mtar_init(&archive->tar, 'r', &filesystem_ops, file);
      return true;
    case TarOpenModeWrite:
      if (!storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        storage_file_close(file);
        return false;
      }
      mtar_init(&archive->tar, 'w', &filesystem_ops, file);
      kova_string_set_str(archive->write_path, path);
      return true;
    case TarOpenModeReadHeatshrink:
      if (!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        storage_file_close(file);
        return false;
      }
      return open_heatshrink(archive, path);
  }
  return false;
}

void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context) {
  kova_check(archive != nullptr);
  archive->unpack_cb = callback;
  archive->unpack_cb_context = context;
}

bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter) {
  kova_check(archive != nullptr && destination != nullptr);
  KOVA_LOG_I(TAG, "Restoring '%s'", destination);
  TarArchiveDirectoryOpParams param{archive, destination, converter};
  return mtar_foreach(&archive->tar, archive_extract_foreach_cb, &param) == MTAR_ESUCCESS;
}

bool tar_archive_dir_add_element(TarArchive* archive, const char* dirpath) {
  kova_check(archive != nullptr);
  return mtar_write_dir_header(&archive->tar, dirpath) == MTAR_ESUCCESS;
}

// Begins a file entry. Exactly data_len bytes must follow through tar_archive_file_add_data_block,
// then tar_archive_file_finalize, before the next header.
bool tar_archive_file_add_header(TarArchive* archive, const char* path, int32_t data_len) {
  kova_check(archive != nullptr);
  // A negative length would turn into a huge unsigned size: -1 becomes 4294967295.
  if (data_len < 0) {
    return false;
  }
  return mtar_write_file_header(&archive->tar, path, static_cast<unsigned>(data_len)) == MTAR_ESUCCESS;
}

bool tar_archive_file_add_data_block(TarArchive* archive, const uint8_t* data_block, int32_t block_len) {
  kova_check(archive != nullptr);
  if (block_len < 0) {
    return false;
  }
  return mtar_write_data(&archive->tar, data_block, static_cast<unsigned>(block_len)) == block_len;
}

bool tar_archive_file_finalize(TarArchive* archive) {
  kova_check(archive != nullptr);
  return mtar_end_data(&archive->tar) == MTAR_ESUCCESS;
}

// Closes off the whole archive after the last entry. tar_archive_add_dir does not do this itself,
// so several folders can go into one archive.
bool tar_archive_finalize(TarArchive* archive) {
  kova_check(archive != nullptr);
  return mtar_finalize(&archive->tar) == MTAR_ESUCCESS;
}

bool tar_archive_add_file(TarArchive* archive, const char* fs_file_path, const char* archive_fname, int32_t file_size) {
  kova_check(archive != nullptr && fs_file_path != nullptr && archive_fname != nullptr);
  StorageFilePtr src(storage_file_alloc(archive->storage));
  // Opened before the header is written, so a source that cannot be opened leaves no entry behind.
  if (!open_with_retries(src.get(), fs_file_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
    return false;
  }
  if (!tar_archive_file_add_header(archive, archive_fname, file_size)) {
    return false;
  }
  std::vector<uint8_t> buffer(kCopyBufferSize);
  while (true) {
    size_t got = storage_file_read(src.get(), buffer.data(), buffer.size());
    // Checked before the count, since a read that fails may also return 0 and would pass for the
    // end of the file.
    if (storage_file_get_error(src.get()) != FSE_OK) {
      return false;
    }
    if (got == 0) {
      break;
    }
    if (!tar_archive_file_add_data_block(archive, buffer.data(), static_cast<int32_t>(got))) {
      return false;
    }
  }
  return tar_archive_file_finalize(archive);
}

// Adds the contents of fs_full_path, without a header for that folder itself. The first element
// that fails ends the walk, and what was already written stays in the archive. Each level of
// recursion holds its own open directory and name buffers.
bool tar_archive_add_dir(TarArchive* archive, const char* fs_full_path, const char* path_prefix) {
  kova_check(archive != nullptr && fs_full_path != nullptr && path_prefix != nullptr);
  KOVA_LOG_I(TAG, "Backing up '%s', '%s'", fs_full_path, path_prefix);
  StorageFilePtr dir(storage_file_alloc(archive->storage));
  if (!storage_dir_open(dir.get(), fs_full_path)) {
    return false;
  }
  std::vector<char> name(kDirNameSize);
  KovaStringPtr element_path = string_alloc();
  KovaStringPtr element_name = string_alloc();
  FileInfo info{};
  while (storage_dir_read(dir.get(), &info, name.data(), kDirNameSize)) {
    kova_string_printf(element_path.get(), "%s/%s", fs_full_path, name.data());
    // An empty prefix puts the names at the top, as a.txt; the prefix data gives data/a.txt, and a
    // subfolder sub is walked with the prefix data/sub.
    if (path_prefix[0] == '\0') {
      kova_string_set_str(element_name.get(), name.data());
    } else {
      kova_string_printf(element_name.get(), "%s/%s", path_prefix, name.data());
    }
    const char* entry_path = kova_string_get_cstr(element_path.get());
    const char* entry_name = kova_string_get_cstr(element_name.get());
    bool ok = false;
    if (!file_info_is_dir(&info) && !kova_string_empty(archive->write_path) &&
        storage_common_equivalent_path(archive->storage, entry_path, kova_string_get_cstr(archive->write_path))) {
      // The archive itself, in a folder it packs: it would be read while it
      // grows.
      KOVA_LOG_D(TAG, "Leaving out the archive '%s'", entry_path);
      ok = true;
    } else if (file_info_is_dir(&info)) {
      // The folder's header goes in before its contents, so that unpacking creates the folder
      // before the files in it.
      ok = tar_archive_dir_add_element(archive, entry_name) && tar_archive_add_dir(archive, entry_path, entry_name);
    } else {
      // Lengths are int32_t from here on, so a file above 2147483647 bytes fails the whole walk
      // instead of having its size cut.
      ok = info.size <= INT32_MAX &&
           tar_archive_add_file(archive, entry_path, entry_name, static_cast<int32_t>(info.size));
    }
    if (!ok) {
      return false;
    }
  }
  // Only the end of the directory ends the walk well.
  return storage_file_get_error(dir.get()) == FSE_NOT_EXIST;
}
