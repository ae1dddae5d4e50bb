// What the shell's components (the completions and the line editor) share
// with the shell: their key tables, and the few calls they make into the
// shell and the command registry.
//
// The shell hands every finished key combination to the components in
// order, completions first: in each, every record whose combination equals
// the key is tried, then the fallback; the first action that returns true
// has consumed the key.
#pragma once

#include <cstddef>

#include "cli/shell/cli_ansi.h"
#include "kova/core/string.h"

typedef struct CliShell CliShell;
typedef struct CliRegistry CliRegistry;

// Called with the key and the component's own context; true: consumed.
typedef bool (*CliShellKeyComboAction)(CliKeyCombo combo, void* context);

typedef struct {
  CliKeyCombo combo;
  CliShellKeyComboAction action;
} CliShellKeyComboRecord;

typedef struct {
  CliShellKeyComboAction fallback;  // may be null
  size_t count;
  const CliShellKeyComboRecord* records;
} CliShellKeyComboSet;

// Formatted output to the calling thread's standard output (the console
// pipe in the shell thread), and its flush, which every key action ends with.
void cli_shell_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void cli_shell_flush(void);

// Provided by the shell. The prompt text, or null when the shell has none.
const char* cli_shell_get_prompt(CliShell* shell);
// Provided by the shell: runs one trimmed command line to its end.
void cli_shell_execute_command(CliShell* shell, KovaString* command_line);

// Provided by the command registry: calls `callback` with every command name
// in the dictionary's own order, holding the registry's lock throughout
// (cli_registry_lock / cli_registry_unlock around the walk).
typedef void (*CliRegistryNameCallback)(const char* name, void* context);
void cli_registry_walk_names(CliRegistry* registry, CliRegistryNameCallback callback, void* context);
