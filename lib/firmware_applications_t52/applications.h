// The build-time tables: the services started at boot, the applications the
// loader may start, the loader's start hooks and its autorun application,
// and the console's commands.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cli_t52/cli_t52.h"
#include "loader/loader.h"

// The services of this build, in start order.
extern const TessandInternalApplication TESSAND_SERVICES[];
extern const size_t TESSAND_SERVICES_COUNT;

// The applications of this build. A table may be empty, so each is a
// pointer with its count rather than an array.
extern const TessandInternalApplication* const TESSAND_APPS;
extern const size_t TESSAND_APPS_COUNT;
extern const TessandInternalApplication* const TESSAND_SYSTEM_APPS;
extern const size_t TESSAND_SYSTEM_APPS_COUNT;
extern const TessandInternalApplication* const TESSAND_DEBUG_APPS;
extern const size_t TESSAND_DEBUG_APPS_COUNT;
extern const TessandInternalApplication* const TESSAND_SETTINGS_APPS;
extern const size_t TESSAND_SETTINGS_APPS_COUNT;

// Run by the loader at system start, each in a thread of its own.
extern const TessandInternalOnStartHook TESSAND_ON_SYSTEM_START[];
extern const size_t TESSAND_ON_SYSTEM_START_COUNT;

// Started by the loader once the hooks have returned; empty: none.
extern const char* const TESSAND_AUTORUN_APP_NAME;

// All of the above as the loader reads them; the start-up hands them to it.
extern const LoaderTables TESSAND_LOADER_TABLES;

// The console's commands after the device's own, in registration order; the
// start-up hands them to the console (cli_commands_set_table). A file of its
// own, so a program may take this table without the others' services.
extern const TessandInternalCommandApplication TESSAND_CLI_COMMANDS[];
extern const size_t TESSAND_CLI_COMMANDS_COUNT;
