// The command registry: command names and the functions that run them.
//
// The system registry is published as the record "cli"; every shell looks
// a command up there and then in its own registry of built-ins. Any thread
// may read or change a registry: a recursive mutex serialises the calls, and
// lookups copy the command out, so a command may be removed while an earlier
// lookup's copy runs. Iteration (help, completions) follows the dictionary's
// own order, not the alphabet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cli/cli_remote.h"
#include "containers/pipe.h"
#include "kova/core/memmgr.h"
#include "kova/core/string.h"

#define RECORD_CLI "cli"

// The body of a command: the console's pipe, the rest of the command line
// after the name and one space, the context it was registered with.
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, KovaString* args, void* context);

typedef enum : uint8_t {
  CliCommandFlagDefault = 0,
  CliCommandFlagParallelSafe = 1,     // stored only
  CliCommandFlagInsomniaSafe = 2,     // stored only
  CliCommandFlagDontAttachStdio = 4,  // the command's thread keeps its own standard input and output
  CliCommandFlagUseShellThread = 8,   // runs in the shell's thread, not in one of its own
  CliCommandFlagExternal = 16,        // stored only: not from the build-time table
} CliCommandFlag;

constexpr CliCommandFlag operator|(CliCommandFlag a, CliCommandFlag b) {
  return static_cast<CliCommandFlag>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}

constexpr size_t CLI_REGISTRY_DEFAULT_STACK_SIZE = 4096;

typedef struct {
  void* context;
  CliCommandExecuteCallback execute_callback;
  CliCommandFlag flags;
  size_t stack_depth;  // bytes of the thread that runs the command
  // What a console over the network may run of it; none stated: nothing.
  const CliRemoteRule* remote;
} CliRegistryCommand;

// Keeps the dictionary in the system heap, with the registry record itself.
template <typename T>
struct CliRegistryAllocator {
  using value_type = T;
  CliRegistryAllocator() = default;
  template <typename U>
  CliRegistryAllocator(const CliRegistryAllocator<U>&) {}
  T* allocate(size_t count) { return static_cast<T*>(memmgr_malloc(count * sizeof(T))); }
  void deallocate(T* block, size_t) { memmgr_free(block); }
  template <typename U>
  bool operator==(const CliRegistryAllocator<U>&) const {
    return true;
  }
};

typedef std::basic_string<char, std::char_traits<char>, CliRegistryAllocator<char>> CliRegistryName;

struct CliRegistryNameHash {
  size_t operator()(const CliRegistryName& name) const { return std::hash<std::string_view>{}(name); }
};

// Name to command; iterate only between cli_registry_lock and _unlock.
typedef std::unordered_map<CliRegistryName, CliRegistryCommand, CliRegistryNameHash, std::equal_to<CliRegistryName>,
                           CliRegistryAllocator<std::pair<const CliRegistryName, CliRegistryCommand>>>
    CliRegistryCommandDict;

typedef struct CliRegistry CliRegistry;

CliRegistry* cli_registry_alloc(void);
void cli_registry_free(CliRegistry* registry);

// cli_registry_add_command_ex with a stack of 4096 bytes.
// These two state no rule for consoles over the network: the command is
// refused to them (cli_registry_add_command_remote states one).
void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context);
// Registers or replaces the command of that name. The name has no space;
// UseShellThread and DontAttachStdio do not go together.
void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context, size_t stack_size);
// As cli_registry_add_command_ex, with what a console over the network may
// run of the command; the rule must outlive the registry.
void cli_registry_add_command_remote(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                     CliCommandExecuteCallback callback, void* context, size_t stack_size,
                                     CliRemote remote);
// The name is trimmed and its spaces become "_"; a missing name is no error.
void cli_registry_delete_command(CliRegistry* registry, const char* name);
// Copies the command of `name` into `result`; false (result untouched) when
// there is none.
bool cli_registry_get_command(CliRegistry* registry, const KovaString* name, CliRegistryCommand* result);

void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);
CliRegistryCommandDict* cli_registry_get_commands(CliRegistry* registry);

// Calls `callback` with every name in the dictionary's order, under the lock.
typedef void (*CliRegistryNameCallback)(const char* name, void* context);
void cli_registry_walk_names(CliRegistry* registry, CliRegistryNameCallback callback, void* context);
