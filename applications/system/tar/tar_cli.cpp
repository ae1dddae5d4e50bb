/*
 * Checks the console's arguments and has a handler from a table pack or unpack one archive.
 * tar_command splits the line into command, archive path and folder, refuses bad paths before
 * storage is opened, then runs the matching handler and turns its bool into the closing RET line.
 * The handlers print their own errors and timings.
 */
#include "tar/tar_cli.h"

#include <cstdio>
#include <cstring>

#include "cli/args.h"
#include "cli/cli_command.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "storage/client/storage.h"
#include "toolbox/path/path_storage.h"
#include "toolbox/tar/tar_archive.h"

namespace {

constexpr const char* kExt = "/ext";
constexpr const char* kBkp = "/bkp";
constexpr const char* kRed = "\033[31m";
constexpr const char* kReset = "\033[0m";

using Handler = bool (*)(Storage* storage, TarArchive* archive, const char* path, const char* folder);

// Ties a command name to its handler; tar_command searches these rows and print_usage lists them,
// so a new row is enough for both.
struct Command {
  const char* name;
  Handler handler;
  const char* description;
};

void print_result(const char* what, bool ok, uint32_t start) {
  // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
  // 32.
  const uint32_t elapsed = kova_get_tick() - start;
  printf("%s %s in %lu ms \r\n", what, ok ? "\033[32msuccess\033[0m" : "\033[31mfailed\033[0m",
         static_cast<unsigned long>(elapsed));
}

bool tar_compress(Storage* storage, TarArchive* archive, const char* path, const char* folder) {
  // Tested before the archive is opened, so a mistyped folder ends the run with the archive
  // untouched.
  if (!storage_dir_exists(storage, folder)) {
    printf("%sError: Destination directory does not exist: %s\r\n%s", kRed, folder, kReset);
    return false;
  }
  if (!tar_archive_open(archive, path, TarOpenModeWrite)) {
    printf("%sError: Failed to open archive for writing\r\n%s", kRed, kReset);
    return false;
  }
  printf("Compressing directory %s to %s\r\n", folder, path);
  // Pushes the line out before the long work starts, as stdout may hold it back.
  fflush(stdout);
  const uint32_t start = kova_get_tick();
  // The archive is finalized only when the whole folder went in; either failure makes the run
  // fail.
  const bool ok = tar_archive_add_dir(archive, folder, "") && tar_archive_finalize(archive);
  print_result("Compression", ok, start);
  return ok;
}

bool tar_extract(Storage* storage, TarArchive* archive, const char* path, const char* folder) {
  // Made before the archive is opened, so the folder remains even when that open fails.
  if (path_recursive_create_dir(storage, folder) != FSE_OK) {
    printf("%sError: Failed to create directory: %s\r\n%s", kRed, folder, kReset);
    return false;
  }
  if (!tar_archive_open(archive, path, TarOpenModeRead)) {
    printf("%sError: Failed to open archive for reading\r\n%s", kRed, kReset);
    return false;
  }
  printf("Extracting archive %s to %s\r\n", path, folder);
  fflush(stdout);
  const uint32_t start = kova_get_tick();
  const bool ok = tar_archive_unpack_to(archive, folder, nullptr);
  print_result("Decompression", ok, start);
  return ok;
}

constexpr Command tar_cli_commands[] = {
    {"c", tar_compress,
     "Compress directory to tar archive, <path> is the destination path, <args> is the source directory"},
    {"x", tar_extract,
     "Extract files from tar archive, <path> is the tar file path, <args> is the destination directory"},
};

void print_usage() {
  printf("Usage:\r\n");
  printf("tar <cmd> <path> <args>\r\n");
  printf("The path must start with /bkp or /ext\r\n");
  printf("Cmd list:\r\n");
  for (const Command& command : tar_cli_commands) {
    const char* separator = std::strlen(command.name) > 8 ? "\t\t" : "\t";
    printf("\t%s%s - %s\r\n", command.name, separator, command.description);
  }
}

// The closing slash is part of the match: "/ext/a" passes, while "/extra/a" and a bare "/ext" do
// not.
bool on_card(const char* path) { return std::strncmp(path, "/ext/", 5) == 0 || std::strncmp(path, "/bkp/", 5) == 0; }

}  // namespace

void tar_command(PipeSide* pipe, KovaString* args, void*) {
  KovaStringPtr name(kova_string_alloc());
  KovaStringPtr path(kova_string_alloc());
  // Each read takes its word off the front of `args`, and what is left is the folder. The folder
  // needs no quotes for spaces, while an archive path with spaces does.
  if (!args_read_string_and_trim(args, name.get()) || !args_read_probably_quoted_string_and_trim(args, path.get()) ||
      kova_string_empty(args)) {
    print_usage();
    return;
  }
  const Command* command = nullptr;
  for (const Command& row : tar_cli_commands) {
    if (kova_string_equal_str(name.get(), row.name)) command = &row;
  }
  if (command == nullptr) {
    print_usage();
    return;
  }
  // Both pointers lead into `path` and `args`, which must stay unchanged until the handler
  // returns.
  const char* archive_path = kova_string_get_cstr(path.get());
  const char* folder = kova_string_get_cstr(args);
  const bool archive_on_card = on_card(archive_path);
  if (!archive_on_card || !on_card(folder)) {
    printf("%sError: %s path must start with %s or %s: %s\r\n%s", kRed, archive_on_card ? "Source" : "Destination",
           kExt, kBkp, archive_on_card ? folder : archive_path, kReset);
    printf("Example: tar %s /ext/backup.tar /ext/mydir\r\n", command->name);
    printf("RET: 1\r\n");
    return;
  }
  // A console over the network may not write or read the trust list's
  // files as an archive, nor pack a folder holding them or unpack over it.
  if (cli_trust_refused(pipe, archive_path, TrustFilesUseContent) ||
      cli_trust_refused(pipe, folder, TrustFilesUseTree)) {
    printf("RET: 1\r\n");
    return;
  }
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  TarArchive* archive = tar_archive_alloc(storage);
  const bool ok = command->handler(storage, archive, archive_path, folder);
  // The archive was made over `storage`, so it is freed before the record is closed.
  tar_archive_free(archive);
  kova_record_close(RECORD_STORAGE);
  printf(ok ? "RET: 0\r\n" : "RET: 1\r\n");
}
