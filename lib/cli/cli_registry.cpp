/*
 * Keeps commands in a hash map guarded by one mutex. The public ways to add a command meet in
 * add_command, which validates before it locks; lookups copy the entry out under the same lock.
 * Code that needs the map itself takes the lock by hand around its use.
 */
#include "cli/cli_registry.h"

#include <cstring>
#include <new>

#include "kova/core/check.h"
#include "kova/core/mutex.h"

struct CliRegistry {
  CliRegistryCommandDict commands;
  KovaMutex* mutex;
};

namespace {

constexpr const char* kWhiteSpace = " \t\n\v\f\r";

// Holds the registry's lock for a scope.
class Locked {
 public:
  // Released by the destructor, so early returns such as the one in cli_registry_get_command
  // cannot leave the registry locked.
  explicit Locked(CliRegistry* registry) : registry_(registry) { cli_registry_lock(registry_); }
  ~Locked() { cli_registry_unlock(registry_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  CliRegistry* registry_;
};

}  // namespace

CliRegistry* cli_registry_alloc(void) {
  // Constructed in place in malloc memory, because the map needs its constructor; freeing must
  // therefore run the destructor by hand before free.
  auto* registry = new (malloc(sizeof(CliRegistry))) CliRegistry{};
  // Recursive, so a thread that already holds the lock for an iteration can still call the
  // functions that lock for themselves.
  registry->mutex = kova_mutex_alloc(KovaMutexTypeRecursive);
  return registry;
}

void cli_registry_free(CliRegistry* registry) {
  kova_check(registry != nullptr);
  cli_registry_lock(registry);
  // Saved because the registry's memory is gone before the mutex is released and freed. No other
  // thread may still use the registry or wait for it at this point.
  KovaMutex* mutex = registry->mutex;
  registry->~CliRegistry();
  free(registry);
  kova_check(kova_mutex_release(mutex) == KovaStatusOk);
  kova_mutex_free(mutex);
}

void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context) {
  cli_registry_add_command_ex(registry, name, flags, callback, context, CLI_REGISTRY_DEFAULT_STACK_SIZE);
}

namespace {

void add_command(CliRegistry* registry, const char* name, CliCommandFlag flags, CliCommandExecuteCallback callback,
                 void* context, size_t stack_size, const CliRemoteRule* remote) {
  kova_check(registry != nullptr && name != nullptr && callback != nullptr);
  // Either flag alone passes, also combined with others; 8 and 4 together, as in 12, fail the
  // check.
  kova_check(!((flags & CliCommandFlagUseShellThread) && (flags & CliCommandFlagDontAttachStdio)));
  // A space ends the name on the command line, so a name containing one could not be typed.
  kova_check(strchr(name, ' ') == nullptr);
  Locked locked(registry);
  // Replaces the whole entry, the remote rule included: adding a command again without a rule
  // drops the rule it had.
  registry->commands[CliRegistryName(name)] = CliRegistryCommand{context, callback, flags, stack_size, remote};
}

}  // namespace

void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context, size_t stack_size) {
  add_command(registry, name, flags, callback, context, stack_size, nullptr);
}

void cli_registry_add_command_remote(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                     CliCommandExecuteCallback callback, void* context, size_t stack_size,
                                     CliRemote remote) {
  // Checked here because add_command takes null to mean that no rule was stated.
  kova_check(remote.rule() != nullptr);
  add_command(registry, name, flags, callback, context, stack_size, remote.rule());
}

void cli_registry_delete_command(CliRegistry* registry, const char* name) {
  kova_check(registry != nullptr && name != nullptr);
  KovaString* key = kova_string_alloc_set_str(name);
  kova_string_trim(key, kWhiteSpace);
  // The replacement contains no space, so the loop ends once none is left: "my cmd x" becomes
  // "my_cmd_x".
  while (kova_string_replace_str(key, " ", "_", 0) != KOVA_STRING_FAILURE) {
  }
  {
    Locked locked(registry);
    registry->commands.erase(CliRegistryName(kova_string_get_cstr(key)));
  }
  kova_string_free(key);
}

bool cli_registry_get_command(CliRegistry* registry, const KovaString* name, CliRegistryCommand* result) {
  kova_check(registry != nullptr && name != nullptr && result != nullptr);
  Locked locked(registry);
  // The name is used exactly as given. Unlike deletion, a lookup neither trims it nor turns spaces
  // into underscores.
  auto found = registry->commands.find(CliRegistryName(kova_string_get_cstr(name)));
  if (found == registry->commands.end()) return false;
  *result = found->second;
  // The copy stays usable after the entry is erased, but its context and remote rule are still
  // pointers whose targets must live on.
  return true;
}

void cli_registry_lock(CliRegistry* registry) {
  kova_check(registry != nullptr);
  kova_check(kova_mutex_acquire(registry->mutex, KovaWaitForever) == KovaStatusOk);
}

void cli_registry_unlock(CliRegistry* registry) {
  kova_check(registry != nullptr);
  kova_check(kova_mutex_release(registry->mutex) == KovaStatusOk);
}

CliRegistryCommandDict* cli_registry_get_commands(CliRegistry* registry) {
  kova_check(registry != nullptr);
  // Takes no lock and hands out the live map, so the pointer is good only until the registry is
  // freed and its contents only while the caller holds the lock.
  return &registry->commands;
}

void cli_registry_walk_names(CliRegistry* registry, CliRegistryNameCallback callback, void* context) {
  kova_check(callback != nullptr);
  Locked locked(registry);
  // The callback may look commands up, but must not add or delete any, since that can invalidate
  // the iteration. The name belongs to the map: copy it to keep it after the call.
  for (const auto& [name, command] : registry->commands) callback(name.c_str(), context);
}
