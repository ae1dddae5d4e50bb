/*
 * Fills the console's command registry at system start and prints the greeting. The table handed
 * over beforehand is held in a global until the start hook copies its rows into a new registry,
 * after the device's own commands. The hook then publishes the registry and applies the debug
 * flag. The greeting uses none of this state.
 */
#include "cli_t52/cli_t52.h"

#include "cli_t52/cli_t52_i.h"

#include "kova/core/check.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_version.h"

namespace {

#define CLI_ORANGE "\033[38;2;255;130;0m"
#define CLI_RED "\033[91m"
#define CLI_GREEN "\033[92m"

// The letters and the space beside them, between the frame's sides.
struct BannerRow {
  // Each row has 28 columns here and 9 in `beside`, so the frame's right side lines up; they are
  // split because each part has its own colour.
  const char* letters;
  const char* beside;
};
// clang-format off
constexpr BannerRow kBannerRows[] = {
    {"  _____  ___  __   __  ___  ", "         "},
    {" |_   _|/ _ \\ \\ \\ / / / _ \\ ", "         "},
    {"   | | / /_\\ \\ \\ V / | | | |", "  > CLI  "},
    {"   | | |  _  |  \\ /  | |_| |", "         "},
    {"   |_| |_| |_|   V    \\___/ ", "         "},
};
// clang-format on
constexpr const char* kBannerTop = " _____________________________________ ";
constexpr const char* kBannerBottom = "|_____________________________________|";

struct CommandTable {
  const TessandInternalCommandApplication* rows;
  size_t count;
};
// Starts with a count of zero, so the loop over the rows does nothing if no table was set.
CommandTable g_command_table{};

}  // namespace

void cli_commands_set_table(const TessandInternalCommandApplication* rows, size_t count) {
  kova_check(rows != nullptr || count == 0);
  // Keeps the pointer, not a copy of the rows; a later call does not change a registry already
  // filled.
  g_command_table = {rows, count};
}

void cli_commands_init(CliRegistry* registry) {
  kova_check(registry != nullptr);
  cli_device_commands_init(registry);
  for (size_t i = 0; i < g_command_table.count; i++) {
    const TessandInternalCommandApplication& row = g_command_table.rows[i];
    cli_registry_add_command_remote(registry, row.name, row.flags, row.callback, nullptr, row.stack_size, row.remote);
  }
}

void cli_on_system_start(void) {
  CliRegistry* registry = cli_registry_alloc();
  cli_commands_init(registry);
  // Published after it is filled, so whoever opens the record finds the commands there; the debug
  // step below works on the record and has to come last.
  kova_record_create(RECORD_CLI, registry);
  cli_command_update_debug_mode();
}

void cli_main_motd(void*) {
  printf(CLI_ORANGE "\r\n");
  printf(CLI_ORANGE "%s\r\n", kBannerTop);
  for (const BannerRow& row : kBannerRows) {
    printf(CLI_ORANGE "|" CLI_RED "%s" CLI_GREEN "%s" CLI_ORANGE "|\r\n", row.letters, row.beside);
  }
  printf(CLI_ORANGE "%s\r\n", kBannerBottom);
  printf("\r\n");
  printf(
      "\033[97mWelcome to TAVO Bar \033[93mU5\033[97m Command Line Interface!\r\n"
      "Read the manual: [insert docs link here]\r\n"
      "Run `help` or `?` to list available commands\r\n\r\n\033[0m");
  const Version* version = kova_hal_version_get_firmware_version();
  // Without version data just this line is dropped. A dirty build shows its hash as
  // "abc123-dirty".
  if (version != nullptr) {
    printf("Firmware version: %s %s (%s%s built on %s)\r\n", version_get_gitbranch(version),
           version_get_version(version), version_get_githash(version), version_get_dirty_flag(version) ? "-dirty" : "",
           version_get_builddate(version));
  }
  // Pushes out text still buffered in stdout, as the greeting may not fill the buffer.
  fflush(stdout);
}
