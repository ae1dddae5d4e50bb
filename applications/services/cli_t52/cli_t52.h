// The console's command registry: made at system start from the device's
// own commands and the build-time command table (the start-up's, handed over
// with cli_commands_set_table) and published as the record
// "cli", plus the console's message of the day. The commands "gpio",
// "factory_reset" and "otp" exist only while the debug flag of the
// non-volatile block is set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cli/cli_registry.h"

// One row of the build-time command table. `remote` says what a console
// over the network may run of the command; a row cannot leave it out.
typedef struct {
  CliCommandExecuteCallback callback;
  const char* name;
  size_t stack_size;
  CliCommandFlag flags;
  CliRemote remote;
} TessandInternalCommandApplication;

// The table the start hook registers after the device's own commands; the
// start-up hands the build's over (TESSAND_CLI_COMMANDS), before the hook
// runs. Without one the registry has only the device's commands. The rows
// must outlive the registry.
void cli_commands_set_table(const TessandInternalCommandApplication* rows, size_t count);

// Start hook: allocates the registry, fills it, creates the record "cli",
// then applies the debug flag.
void cli_on_system_start(void);
// Registers the device's own commands, then every row of the handed table in
// table order.
void cli_commands_init(CliRegistry* registry);
// Registers or deletes the debug commands of the record "cli" by the flag.
void cli_command_update_debug_mode(void);

// The greeting of a console connection, printed to the calling thread's
// standard output.
void cli_main_motd(void* context);
