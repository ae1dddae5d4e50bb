/*
 * Builds the table that ties each console command name to its handler. The handlers live in the
 * modules whose headers are included here, and this table holds only their addresses, so a new
 * command needs its header and one row. The start-up code reads the rows together with the count
 * below and registers them in the order they stand.
 */
#include "cli_commands_common/cli_commands_common.h"
#include "crypto_backup/crypto_backup_client.h"
#include "fetch/fetch.h"
#include "firmware_applications_t52/applications.h"
#include "input/input.h"
#include "loader/loader.h"
#include "matter/matter.h"
#include "power/power.h"
#include "storage_cli.h"
#include "tar/tar_cli.h"
#include "updater/updater_cli.h"

// In the table's documented order.
const TessandInternalCommandApplication TESSAND_CLI_COMMANDS[] = {
    {crypto_backup_client_command, "crypto_backup", 4096, CliCommandFlagDefault},
    {storage_command, "storage", 2048, CliCommandFlagDefault},
    {power_cli_command, "power", 2048, CliCommandFlagDefault},
    {cli_command_free_blocks, "free_blocks", 2048, CliCommandFlagDefault},
    {matter_cli_command, "matter", 2048, CliCommandFlagDefault},
    {cli_command_log, "log", 2048, CliCommandFlagDefault},
    {input_cli_command, "input", 2048, CliCommandFlagDefault},
    {tar_command, "tar", 2048, CliCommandFlagDefault},
    {cli_command_uptime, "uptime", 2048, CliCommandFlagDefault},
    {fetch_command, "fetch", 2048, CliCommandFlagDefault},
    {loader_cli_command, "loader", 2048, CliCommandFlagDefault},
    {cli_command_free, "free", 2048, CliCommandFlagDefault},
    {cli_command_top, "top", 2048, CliCommandFlagDefault},
    {update_cli_command, "update", 2048, CliCommandFlagDefault},
    {cli_command_echo, "echo", 2048, CliCommandFlagDefault},
};
// Taken from the array itself, so adding or removing a row needs no second edit. Users of
// applications.h see an array of unknown size and can't work this out themselves.
const size_t TESSAND_CLI_COMMANDS_COUNT = sizeof(TESSAND_CLI_COMMANDS) / sizeof(TESSAND_CLI_COMMANDS[0]);
