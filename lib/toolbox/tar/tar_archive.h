// Tar archives on the storage: extraction of whole archives into a folder,
// building archives from a folder tree, and reading compressed archives
// (".ths": a tar stream behind a 7-byte header, compressed with heatshrink).
//
// How it works. microtar does the tar format over a table of stream
// operations; here those operations are storage file calls, or, for a
// compressed archive, a decoder that reads the file and hands out
// decompressed bytes strictly forward. Compressed archives are read only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova/core/string.h"
#include "storage/client/storage.h"

typedef struct TarArchive TarArchive;

typedef enum : uint8_t {
  TarOpenModeRead = 'r',
  TarOpenModeWrite = 'w',
  TarOpenModeReadHeatshrink = 'h',
} TarOpenMode;

// The extraction filter: false skips the entry.
typedef bool (*tar_unpack_file_cb)(const char* name, bool is_directory, void* context);
// May rewrite a file entry's name before the file is written.
typedef void (*TarArchiveNameConverter)(KovaString* name);

TarArchive* tar_archive_alloc(Storage* storage);
void tar_archive_free(TarArchive* archive);

TarOpenMode tar_archive_get_mode_for_path(const char* path);
bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode);
void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context);

// Extracts every entry below `destination`; directories must come before
// the files in them. converter may be null. An entry whose name is absolute
// or holds a ".." component ends the extraction with false, and a file that
// cannot be written whole fails too.
bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter);

// Writing.
bool tar_archive_dir_add_element(TarArchive* archive, const char* dirpath);
bool tar_archive_file_add_header(TarArchive* archive, const char* path, int32_t data_len);
bool tar_archive_file_add_data_block(TarArchive* archive, const uint8_t* data_block, int32_t block_len);
bool tar_archive_file_finalize(TarArchive* archive);
bool tar_archive_finalize(TarArchive* archive);
bool tar_archive_add_file(TarArchive* archive, const char* fs_file_path, const char* archive_fname, int32_t file_size);
// Adds the folder's whole tree; the archive's own file, when it lies in
// that tree, is left out.
bool tar_archive_add_dir(TarArchive* archive, const char* fs_full_path, const char* path_prefix);
