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

namespace {

// What a console over the network may run. Only the owner at the device
// changes what steers trust or what cannot be undone.
constexpr CliRemoteRule kAllowed = cli_remote_rule(cli_remote_allowed());
// These keep the trust list's files from the peer themselves, path by path.
constexpr CliRemoteRule kPathsChecked = cli_remote_rule(cli_remote_paths_checked());

constexpr CliRemoteWord kCryptoBackupWords[] = {
    {"restore", cli_remote_refused("crypto_backup restore overwrites the co-processor's keys with a card file")},
    {"remove", cli_remote_refused("crypto_backup remove deletes the only copy of the co-processor's keys")},
};
constexpr CliRemoteRule kCryptoBackup = cli_remote_rule(kCryptoBackupWords, cli_remote_allowed());

// Signed bundles are checked against the update key; a co-processor image
// from the card is flashed as it is.
constexpr CliRemoteWord kUpdateWords[] = {
    {"917", cli_remote_refused("update 917 flashes the co-processor with a card file nobody signed")},
    {"917_ta", cli_remote_refused("update 917_ta flashes the co-processor with a card file nobody signed")},
};
constexpr CliRemoteRule kUpdate = cli_remote_rule(kUpdateWords, cli_remote_allowed());

}  // namespace

// In the table's documented order.
const TessandInternalCommandApplication TESSAND_CLI_COMMANDS[] = {
    {crypto_backup_client_command, "crypto_backup", 4096, CliCommandFlagDefault, kCryptoBackup},
    {storage_command, "storage", 2048, CliCommandFlagDefault, kPathsChecked},
    {power_cli_command, "power", 2048, CliCommandFlagDefault, kAllowed},
    {cli_command_free_blocks, "free_blocks", 2048, CliCommandFlagDefault, kAllowed},
    {matter_cli_command, "matter", 2048, CliCommandFlagDefault, matter_cli_remote_rule},
    {cli_command_log, "log", 2048, CliCommandFlagDefault, kAllowed},
    {input_cli_command, "input", 2048, CliCommandFlagDefault, kAllowed},
    {tar_command, "tar", 2048, CliCommandFlagDefault, kPathsChecked},
    {cli_command_uptime, "uptime", 2048, CliCommandFlagDefault, kAllowed},
    {fetch_command, "fetch", 2048, CliCommandFlagDefault, kPathsChecked},
    {loader_cli_command, "loader", 2048, CliCommandFlagDefault, kAllowed},
    {cli_command_free, "free", 2048, CliCommandFlagDefault, kAllowed},
    {cli_command_top, "top", 2048, CliCommandFlagDefault, kAllowed},
    {update_cli_command, "update", 2048, CliCommandFlagDefault, kUpdate},
    {cli_command_echo, "echo", 2048, CliCommandFlagDefault, kAllowed},
};
const size_t TESSAND_CLI_COMMANDS_COUNT = sizeof(TESSAND_CLI_COMMANDS) / sizeof(TESSAND_CLI_COMMANDS[0]);
