/*
 * Serves the "storage" console command: it takes a subcommand name and a path off the argument
 * text, finds the matching row in a table and hands the rest of the text to that row's handler.
 * Before the handler runs, a console over the network is checked against the guards in the same
 * row. The storage record is open just while the handler works, and handlers reach files through
 * the storage client calls, printing results or the error's description as text. Handlers that
 * take input or ask for confirmation read it from the same pipe, and treat a broken pipe as the
 * end of the input.
 */
#include "storage_cli.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli/args.h"
#include "cli/cli_command.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "kova_hal/kova_hal_nvm.h"
#include "kova_hal/kova_hal_power.h"
#include "storage/client/dir_walk.h"
#include "storage/client/storage.h"
#include "toolbox/digest/digest_file.h"
#include "toolbox/strint/strint.h"
#include "toolbox/tar/tar_archive.h"

namespace {

constexpr char kEtx = 3;  // Ctrl+C
// FAT long names reach 255 characters; one more for the terminator.
constexpr uint16_t kNameBufferSize = 256 + 1;
constexpr size_t kReadPiece = 128;
constexpr size_t kChunkPiece = 1024;
constexpr size_t kWriteBuffer = 512;
constexpr uint32_t kRebootDelayMs = 100;

using Handler = void (*)(PipeSide* pipe, Storage* storage, KovaString* path, KovaString* args);

// What a console over the network may not name, for a command's path and
// for the path its arguments start with: the device's own console may.
enum class Guard : uint8_t {
  None,     // names only, sizes and free room
  Content,  // reads, writes or creates it: not the trust list's entries
  Tree,     // removes, moves, copies or unpacks over it: not the folders that hold them either
};

// One subcommand. path_guard applies to the path, args_guard to the first string in the remaining
// arguments; a handler that takes a second path needs both set.
struct Command {
  const char* name;
  Handler handler;
  const char* description;
  Guard path_guard;
  Guard args_guard;
};

KovaStringPtr string_alloc() { return KovaStringPtr(kova_string_alloc()); }

// Heap block freed at the end of its scope, on early returns too. Copying is deleted because two
// copies would free the same block.
struct Buffer {
  explicit Buffer(size_t size) : data(static_cast<uint8_t*>(malloc(size))) {}
  ~Buffer() { free(data); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  uint8_t* data;
};

void print_error(FS_Error error) { printf("Storage error: %s\r\n", storage_error_get_desc(error)); }

// Raw bytes, sent at once: file content need not hold line ends, and the
// output buffer must not grow with the file.
void print_bytes(const void* data, size_t size) {
  if (size == 0) return;
  kova_thread_stdout_write(static_cast<const char*>(data), size);
  kova_thread_stdout_flush();
}

const char* cstr(KovaString* s) { return kova_string_get_cstr(s); }

// Waits for one byte; false when the pipe broke first.
bool receive_byte(PipeSide* pipe, char* c) {
  // Prompts and echoed characters may still sit in the output buffer; without the flush the user
  // would be asked for input before seeing them.
  fflush(stdout);
  return pipe_receive(pipe, c, 1) == 1;
}

// Reads answers until y/Y (true) or n/N (false, "Cancelled." printed);
// anything else is ignored. A broken pipe is no answer: false, silently.
bool confirmed(PipeSide* pipe) {
  char c = 0;
  while (receive_byte(pipe, &c)) {
    if (c == 'y' || c == 'Y') return true;
    if (c == 'n' || c == 'N') {
      printf("Cancelled.\r\n");
      return false;
    }
  }
  return false;
}

void print_entry(const char* name, const FileInfo* info) {
  if (file_info_is_dir(info)) {
    printf("\t[D] %s\r\n", name);
  } else {
    printf("\t[F] %s %lub\r\n", name, static_cast<unsigned long>(info->size));
  }
}

// The root "/" is answered with fixed text and no request to the service. For other paths, "Empty"
// is printed only when reading ended normally without any entry.
void storage_cli_list(PipeSide*, Storage* storage, KovaString* path, KovaString*) {
  if (kova_string_equal_str(path, "/")) {
    printf("\t[D] bkp\r\n");
    printf("\t[D] ext\r\n");
    return;
  }
  StorageFilePtr dir(storage_file_alloc(storage));
  if (!storage_dir_open(dir.get(), cstr(path))) {
    print_error(storage_file_get_error(dir.get()));
    return;
  }
  Buffer name(kNameBufferSize);
  char* text = reinterpret_cast<char*>(name.data);
  FileInfo info{};
  bool any = false;
  while (storage_dir_read(dir.get(), &info, text, kNameBufferSize)) {
    print_entry(text, &info);
    any = true;
  }
  // Taken before the close below, which is a request of its own and could change error_id.
  // FSE_NOT_EXIST is how reading past the last entry ends, so it is not reported.
  const FS_Error error = storage_file_get_error(dir.get());
  if (error != FSE_OK && error != FSE_NOT_EXIST) {
    print_error(error);
  } else if (!any) {
    printf("\tEmpty\r\n");
  }
  storage_dir_close(dir.get());
}

// Prints everything below path. The walker is freed on both ways out, and closed first if it had
// been opened.
void tree_of(Storage* storage, const char* path) {
  DirWalk* walk = dir_walk_alloc(storage);
  if (!dir_walk_open(walk, path)) {
    print_error(dir_walk_get_error(walk));
    dir_walk_free(walk);
    return;
  }
  KovaStringPtr entry = string_alloc();
  FileInfo info{};
  bool any = false;
  DirWalkResult result;
  // Stops at the first result other than DirWalkOK and keeps it, so that the end of the tree and
  // an error can be told apart below.
  while ((result = dir_walk_read(walk, entry.get(), &info)) == DirWalkOK) {
    print_entry(cstr(entry.get()), &info);
    any = true;
  }
  // A walk that broke off is no complete tree.
  if (result == DirWalkError) {
    print_error(dir_walk_get_error(walk));
  } else if (!any) {
    printf("\tEmpty\r\n");
  }
  dir_walk_close(walk);
  dir_walk_free(walk);
}

void storage_cli_tree(PipeSide*, Storage* storage, KovaString* path, KovaString*) {
  if (kova_string_equal_str(path, "/")) {
    printf("\t[D] bkp\r\n");
    tree_of(storage, "/bkp");
    printf("\t[D] ext\r\n");
    tree_of(storage, "/ext");
    return;
  }
  tree_of(storage, cstr(path));
}

// Gives three kinds of answer: fixed text for "/", total and free space for the two storage roots,
// and type or size for anything else. The roots are matched as exact text, so "/ext/" is handled
// as an ordinary path.
void storage_cli_stat(PipeSide*, Storage* storage, KovaString* path, KovaString*) {
  if (kova_string_equal_str(path, "/")) {
    printf("Storage\r\n");
    return;
  }
  if (kova_string_equal_str(path, "/ext") || kova_string_equal_str(path, "/bkp")) {
    uint64_t total = 0;
    uint64_t free_space = 0;
    bool read_only = false;
    const FS_Error error = storage_common_fs_info(storage, cstr(path), &total, &free_space, &read_only);
    if (error != FSE_OK) {
      print_error(error);
      return;
    }
    printf("Storage%s, %luKiB total, %luKiB free\r\n", read_only ? ", read-only" : "",
           static_cast<unsigned long>(total / 1024), static_cast<unsigned long>(free_space / 1024));
    return;
  }
  FileInfo info{};
  const FS_Error error = storage_common_stat(storage, cstr(path), &info);
  if (error != FSE_OK) {
    print_error(error);
  } else if (file_info_is_dir(&info)) {
    printf("Directory\r\n");
  } else {
    printf("File, size: %lub\r\n", static_cast<unsigned long>(info.size));
  }
}

void storage_cli_info(PipeSide*, Storage* storage, KovaString* path, KovaString*) {
  SDInfo info{};
  const FS_Error error = storage_sd_info(storage, cstr(path), &info);
  if (error != FSE_OK) {
    print_error(error);
    return;
  }
  // The card's text fields are fixed-size; print them bounded.
  printf("Label: %.*s\r\nType: %s\r\nTotal: %luKiB\r\nFree: %luKiB\r\nUsed: %luKiB\r\n",
         static_cast<int>(sizeof info.label), info.label, sd_api_get_fs_type_text(info.fs_type),
         static_cast<unsigned long>(info.kb_total), static_cast<unsigned long>(info.kb_free),
         static_cast<unsigned long>(info.kb_total - info.kb_free));
  // The text fields are bounded by their array size here as well, so they need no terminator. The
  // serial number is padded to at least four hex digits.
  printf("ID: %02x%.*s %.*s v%i.%i\r\nSN: %04lx %02i/%i\r\n", info.manufacturer_id,
         static_cast<int>(sizeof info.oem_id), info.oem_id, static_cast<int>(sizeof info.product_name),
         info.product_name, info.product_revision_major, info.product_revision_minor,
         static_cast<unsigned long>(info.product_serial_number), info.manufacturing_month, info.manufacturing_year);
}

void storage_cli_md5(PipeSide*, Storage* storage, KovaString* path, KovaString*) {
  StorageFilePtr file(storage_file_alloc(storage));
  KovaStringPtr digest = string_alloc();
  FS_Error error = FSE_OK;
  if (md5_string_calc_file(file.get(), cstr(path), digest.get(), &error)) {
    printf("%s\r\n", cstr(digest.get()));
  } else {
    print_error(error);
  }
}

// Prints the size, then the content in pieces of 128 bytes, so memory use does not depend on the
// file's length. The loop ends when a read returns 0.
void storage_cli_read(PipeSide*, Storage* storage, KovaString* path, KovaString*) {
  StorageFilePtr file(storage_file_alloc(storage));
  if (!storage_file_open(file.get(), cstr(path), FSAM_READ, FSOM_OPEN_EXISTING)) {
    print_error(storage_file_get_error(file.get()));
    return;
  }
  printf("Size: %lu\r\n", static_cast<unsigned long>(storage_file_size(file.get())));
  Buffer buffer(kReadPiece);
  size_t got = 0;
  while ((got = storage_file_read(file.get(), buffer.data, kReadPiece)) > 0) print_bytes(buffer.data, got);
  printf("\r\n");
  storage_file_close(file.get());
}

// Declared ahead because the definition walks the command table, and the table in turn names
// handlers that call it.
void print_usage(void);

// Sends the file in blocks, waiting for a byte from the other side before each one. For a file of
// 2500 bytes and a block of 2000, the first "Ready?" is followed by pieces of 1024 and 976 bytes,
// the second by the last 500. Any byte counts as the answer. A block of 0 prints only the size.
void storage_cli_read_chunks(PipeSide* pipe, Storage* storage, KovaString* path, KovaString* args) {
  unsigned long block = 0;
  if (sscanf(cstr(args), "%lu", &block) != 1) {
    print_usage();
    return;
  }
  StorageFilePtr file(storage_file_alloc(storage));
  if (!storage_file_open(file.get(), cstr(path), FSAM_READ, FSOM_OPEN_EXISTING)) {
    print_error(storage_file_get_error(file.get()));
    return;
  }
  uint64_t left = storage_file_size(file.get());
  printf("Size: %llu\r\n", static_cast<unsigned long long>(left));
  if (block > 0) {
    // The block size is the user's number: read it in bounded pieces, so no
    // allocation depends on it.
    Buffer buffer(kChunkPiece);
    bool broken = false;
    while (left > 0 && !broken) {
      printf("\r\nReady?\r\n");
      char c = 0;
      // A broken pipe ends the transfer, but the file is still closed below.
      if (!receive_byte(pipe, &c)) break;
      uint64_t block_left = std::min<uint64_t>(block, left);
      while (block_left > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block_left, kChunkPiece));
        const size_t got = storage_file_read(file.get(), buffer.data, want);
        print_bytes(buffer.data, got);
        block_left -= got;
        left -= got;
        if (got != want) {
          // A file that yields less than its size would otherwise ask forever.
          print_error(storage_file_get_error(file.get()));
          broken = true;
          break;
        }
      }
    }
  }
  printf("\r\n");
  storage_file_close(file.get());
}

// Appends exactly count bytes from the pipe, raw and without echo. The number is parsed before the
// file is opened, so a bad argument leaves the file untouched. "Ready" is flushed at once because
// the sender waits for it.
void storage_cli_write_chunk(PipeSide* pipe, Storage* storage, KovaString* path, KovaString* args) {
  uint32_t count = 0;
  if (strint_to_uint32(cstr(args), nullptr, &count, 10) != StrintParseNoError) {
    print_usage();
    return;
  }
  StorageFilePtr file(storage_file_alloc(storage));
  if (!storage_file_open(file.get(), cstr(path), FSAM_WRITE, FSOM_OPEN_APPEND)) {
    print_error(storage_file_get_error(file.get()));
    return;
  }
  printf("Ready\r\n");
  fflush(stdout);
  Buffer buffer(kChunkPiece);
  while (count > 0) {
    const size_t want = std::min<size_t>(count, kChunkPiece);
    // Returns fewer bytes than wanted only when the pipe broke. If nothing arrived, the write
    // below handles 0 bytes, returns 0 and passes its check, and the loop then ends on got !=
    // want.
    const size_t got = pipe_receive(pipe, buffer.data, want);
    // What did arrive before a break is kept.
    if (storage_file_write(file.get(), buffer.data, got) != got) {
      print_error(storage_file_get_error(file.get()));
      break;
    }
    // Cannot go below zero, since got is at most want and want at most count.
    count -= got;
    if (got != want) break;
  }
  storage_file_close(file.get());
}

// Appends typed text to the file until Ctrl+C, which is not stored itself. Bytes are collected in
// a buffer so that the file is not written for each key.
void storage_cli_write(PipeSide* pipe, Storage* storage, KovaString* path, KovaString*) {
  StorageFilePtr file(storage_file_alloc(storage));
  if (!storage_file_open(file.get(), cstr(path), FSAM_WRITE, FSOM_OPEN_APPEND)) {
    print_error(storage_file_get_error(file.get()));
    return;
  }
  printf("Just write your text data. New line by Ctrl+Enter, exit by Ctrl+C.\r\n");
  Buffer buffer(kWriteBuffer);
  size_t used = 0;
  char c = 0;
  while (true) {
    // Ctrl+C ends the input; so does a console that went away, and what was
    // typed before is written either way.
    const bool end = !receive_byte(pipe, &c) || c == kEtx;
    if (!end) {
      buffer.data[used++] = static_cast<uint8_t>(c);
      // Echoes the key; the flush in the next receive_byte makes it visible.
      putchar(c);
    }
    // Writes when the buffer is full or when input ends with something left: 600 typed characters
    // go as 512 and then 88. Resetting used afterwards keeps the index inside the buffer.
    if ((end && used > 0) || used == kWriteBuffer) {
      if (storage_file_write(file.get(), buffer.data, used) != used) {
        print_error(storage_file_get_error(file.get()));
        break;
      }
      used = 0;
    }
    if (end) break;
  }
  printf("\r\n");
  storage_file_close(file.get());
}

// Takes the second path off the front of args. On failure it has already printed the usage text,
// so callers just return.
bool read_new_path(KovaString* args, KovaString* new_path) {
  if (args_read_probably_quoted_string_and_trim(args, new_path)) return true;
  print_usage();
  return false;
}

void storage_cli_copy(PipeSide*, Storage* storage, KovaString* path, KovaString* args) {
  KovaStringPtr new_path = string_alloc();
  if (!read_new_path(args, new_path.get())) return;
  const FS_Error error = storage_common_copy(storage, cstr(path), cstr(new_path.get()));
  if (error != FSE_OK) print_error(error);
}

void storage_cli_rename(PipeSide*, Storage* storage, KovaString* path, KovaString* args) {
  KovaStringPtr new_path = string_alloc();
  if (!read_new_path(args, new_path.get())) return;
  const FS_Error error = storage_common_rename(storage, cstr(path), cstr(new_path.get()));
  if (error != FSE_OK) print_error(error);
}

// Sends a single remove, not the recursive one, so for a directory with contents the user sees
// whatever the service answers.
void storage_cli_remove(PipeSide*, Storage* storage, KovaString* path, KovaString*) {
  const FS_Error error = storage_common_remove(storage, cstr(path));
  if (error != FSE_OK) print_error(error);
}

void storage_cli_mkdir(PipeSide*, Storage* storage, KovaString* path, KovaString*) {
  const FS_Error error = storage_common_mkdir(storage, cstr(path));
  if (error != FSE_OK) print_error(error);
}

void storage_cli_timestamp(PipeSide*, Storage* storage, KovaString* path, KovaString*) {
  uint32_t timestamp = 0;
  if (storage_common_timestamp(storage, cstr(path), &timestamp) == FSE_OK) {
    printf("Timestamp %lu\r\n", static_cast<unsigned long>(timestamp));
  } else {
    printf("Invalid arguments\r\n");
  }
}

bool extract_list_entry(const char* name, bool is_directory, void*) {
  printf("\t%s %s\r\n", is_directory ? "D" : "F", name);
  return true;
}

// The destination is read before the archive is allocated, so the early return has nothing to
// free. After that, both outcomes pass through tar_archive_free.
void storage_cli_extract(PipeSide*, Storage* storage, KovaString* path, KovaString* args) {
  KovaStringPtr destination = string_alloc();
  if (!read_new_path(args, destination.get())) return;
  TarArchive* archive = tar_archive_alloc(storage);
  if (!tar_archive_open(archive, cstr(path), tar_archive_get_mode_for_path(cstr(path)))) {
    printf("Failed to open archive\r\n");
  } else {
    printf("Unpacking to %s\r\n", cstr(destination.get()));
    tar_archive_set_file_callback(archive, extract_list_entry, nullptr);
    const uint32_t start = kova_get_tick();
    const bool ok = tar_archive_unpack_to(archive, cstr(destination.get()), nullptr);
    printf("Decompression %s in %lu ticks \r\n", ok ? "success" : "failed",
           static_cast<unsigned long>(kova_get_tick() - start));
  }
  tar_archive_free(archive);
}

void storage_cli_format(PipeSide* pipe, Storage* storage, KovaString* path, KovaString*) {
  printf("Formatting \"%s\", All data will be lost! Are you sure (y/n)?\r\n", cstr(path));
  if (!confirmed(pipe)) return;
  printf("Formatting, please wait...\r\n");
  // Formatting blocks this thread, so the notice has to be sent out before the call.
  fflush(stdout);
  const FS_Error error = storage_sd_format(storage, cstr(path));
  if (error == FSE_OK) {
    printf("Patition was successfully formatted.\r\n");
  } else {
    print_error(error);
  }
}

// A normal reboot: the radio co-processor, then this processor.
[[noreturn]] void reboot_normal(void) {
  kova_hal_power_reset_917(false);
  // The function is marked noreturn, so this call must not come back.
  kova_hal_power_reset();
}

// Creates the filesystem after a confirmation and then reboots. If creation fails, the error is
// printed and the device keeps running, with the steps below left out.
void storage_cli_mkfs(PipeSide* pipe, Storage* storage, KovaString* path, KovaString*) {
  printf("Creating filesystem on \"%s\". All data will be lost and device will be rebooted! Are you sure (y/n)?\r\n",
         cstr(path));
  if (!confirmed(pipe)) return;
  printf("Creating filesystem, please wait...\r\n");
  fflush(stdout);
  const FS_Error error = storage_sd_make_filesystem(storage, cstr(path));
  if (error != FSE_OK) {
    print_error(error);
    return;
  }
  printf("Filesystem was successfully created.\r\n");
  // Done only once the new filesystem exists, so a refused or failed attempt does not reach it.
  kova_hal_nvm_reset();
  printf("Rebooting...\r\n");
  fflush(stdout);
  // Leaves the flushed text a moment to reach the console before the reset cuts the connection.
  kova_delay_ms(kRebootDelayMs);
  reboot_normal();
}

// clang-format off
constexpr Command storage_cli_commands[] = {
    {"write_chunk", storage_cli_write_chunk,
     "read data from cli and append it to file, <args> should contain how many bytes you want to write",
     Guard::Content, Guard::None},
    {"read_chunks", storage_cli_read_chunks,
     "read data from file and print file size and content to cli, <args> should contain how many bytes you want "
     "to read in block",
     Guard::Content, Guard::None},
    {"list", storage_cli_list, "list files and dirs", Guard::None, Guard::None},
    {"md5", storage_cli_md5, "md5 hash of the file", Guard::Content, Guard::None},
    {"stat", storage_cli_stat, "info about file or dir", Guard::None, Guard::None},
    {"info", storage_cli_info, "get FS info", Guard::None, Guard::None},
    {"tree", storage_cli_tree, "list files and dirs, recursive", Guard::None, Guard::None},
    {"read", storage_cli_read, "read text from file and print file size and content to cli", Guard::Content, Guard::None},
    {"write", storage_cli_write, "read text from cli and append it to file, stops by ctrl+c", Guard::Content, Guard::None},
    {"copy", storage_cli_copy, "copy file to new file, <args> must contain new path", Guard::Tree, Guard::Tree},
    {"remove", storage_cli_remove, "delete the file or directory", Guard::Tree, Guard::None},
    {"rename", storage_cli_rename, "move file to new file, <args> must contain new path", Guard::Tree, Guard::Tree},
    {"mkdir", storage_cli_mkdir, "creates a new directory", Guard::Content, Guard::None},
    {"timestamp", storage_cli_timestamp, "last modification timestamp", Guard::None, Guard::None},
    {"extract", storage_cli_extract, "extract tar archive to destination", Guard::Content, Guard::Tree},
    {"format", storage_cli_format, "format filesystem on specified partition", Guard::Tree, Guard::None},
    {"mkfs", storage_cli_mkfs, "create filesystem, path must be \"/\"", Guard::Tree, Guard::None},
};
// clang-format on

// A console over the network keeps off the trust list; the path the
// arguments start with is read as the command will read it.
bool remote_refused(PipeSide* pipe, const Command& command, KovaString* path, KovaString* args) {
  // True means the command must not run. The device's own console passes without any check; for a
  // remote one the path is tested first, then the first string of the arguments if the row guards
  // it.
  if (!pipe_is_remote(pipe)) return false;
  auto refused = [pipe](Guard guard, const char* text) {
    return guard != Guard::None &&
           cli_trust_refused(pipe, text, guard == Guard::Tree ? TrustFilesUseTree : TrustFilesUseContent);
  };
  if (refused(command.path_guard, cstr(path))) return true;
  if (command.args_guard == Guard::None) return false;
  // Reading a string also cuts it off the text, so it is done on a copy; the handler still needs
  // the arguments whole.
  KovaStringPtr copy(kova_string_alloc_set(args));
  KovaStringPtr second = string_alloc();
  // If no second path can be read, the command is not refused here: the handler parses the same
  // text, fails the same way and prints the usage.
  return args_read_probably_quoted_string_and_trim(copy.get(), second.get()) &&
         refused(command.args_guard, cstr(second.get()));
}

void print_usage(void) {
  printf("Usage:\r\n");
  printf("storage <cmd> <path> <args>\r\n");
  printf("The path must start with /bkp or /ext\r\n");
  printf("Cmd list:\r\n");
  for (const Command& command : storage_cli_commands) {
    // Lines up the descriptions at tab stops of eight. After the leading tab, "list" ends at
    // column 12 and needs two tabs to reach 24, while "write_chunk" ends at 19 and needs one.
    const char* separator = std::strlen(command.name) > 8 ? "\t" : "\t\t";
    printf("\t%s%s - %s\r\n", command.name, separator, command.description);
  }
}

}  // namespace

// Entry point of the command. Arguments are taken from the front in order: for copy /ext/a "/ext/b
// c" the name is copy, the path /ext/a, and the handler gets the quoted rest. A missing path
// prints the usage whatever the name.
void storage_command(PipeSide* pipe, KovaString* args, void*) {
  KovaStringPtr name = string_alloc();
  KovaStringPtr path = string_alloc();
  if (!args_read_string_and_trim(args, name.get()) || !args_read_probably_quoted_string_and_trim(args, path.get())) {
    print_usage();
    return;
  }
  const Command* command = nullptr;
  for (const Command& row : storage_cli_commands) {
    if (kova_string_equal_str(name.get(), row.name)) {
      command = &row;
      break;
    }
  }
  if (command == nullptr) {
    print_usage();
    return;
  }
  // Comes before the record is opened, so a refused command returns with nothing to close and its
  // handler never starts.
  if (remote_refused(pipe, *command, path.get(), args)) return;
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  command->handler(pipe, storage, path.get(), args);
  // Pairs with the open above. Handlers therefore have to return here and not keep the storage
  // pointer; the exception is mkfs, which reboots on success.
  kova_record_close(RECORD_STORAGE);
}
