/*
 * Checks the registry that maps command names to callbacks: adding, replacing, deleting, looking
 * up and listing, and the bad registrations that end the process. Two helpers turn the string and
 * callback interfaces into plain values that can be compared. The last two tests cover functions a
 * running command uses: one that asks whether it should stop, and one that prints its usage. Both
 * redirect the thread's standard streams and have to put them back before the target goes away.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli_command.h"
#include "cli/cli_registry.h"
#include "core_fixture.h"
#include "print/print.h"

namespace {

class CliRegistryTest : public CoreTest {};

// Two callbacks that do nothing and differ by address, so a test can tell which one is registered.
void first(PipeSide*, KovaString*, void*) {}
void second(PipeSide*, KovaString*, void*) {}

// Looks the name up through a temporary key string, which is freed here. The caller's result is
// written on success alone, so it keeps its old content when the name is missing.
bool has(CliRegistry* registry, const char* name, CliRegistryCommand* out = nullptr) {
  KovaString* key = kova_string_alloc_set_str(name);
  CliRegistryCommand command{};
  bool found = cli_registry_get_command(registry, key, &command);
  kova_string_free(key);
  if (out != nullptr && found) *out = command;
  return found;
}

// Sorted, so that the comparisons do not depend on the order in which the registry walks its
// names. The vector travels as the context pointer because the callback is a plain function
// pointer.
std::vector<std::string> names(CliRegistry* registry) {
  std::vector<std::string> out;
  cli_registry_walk_names(
      registry,
      [](const char* name, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(name); }, &out);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(CliRegistryTest, AddingANameAgainReplacesTheCommand) {
  run_thread([] {
    CliRegistry* registry = cli_registry_alloc();
    int context = 0;
    cli_registry_add_command(registry, "storage", CliCommandFlagDefault, first, nullptr);
    cli_registry_add_command_ex(registry, "storage", CliCommandFlagParallelSafe | CliCommandFlagInsomniaSafe, second,
                                &context, 2048);
    CliRegistryCommand command{};
    ASSERT_TRUE(has(registry, "storage", &command));
    EXPECT_EQ(command.execute_callback, second);
    EXPECT_EQ(command.context, &context);
    // Both flags come from the second call. Nothing of the first registration is merged into it.
    EXPECT_EQ(command.flags, CliCommandFlagParallelSafe | CliCommandFlagInsomniaSafe);
    EXPECT_EQ(command.stack_depth, 2048u);
    EXPECT_EQ(names(registry), (std::vector<std::string>{"storage"}));
    cli_registry_add_command(registry, "echo", CliCommandFlagDefault, first, nullptr);
    ASSERT_TRUE(has(registry, "echo", &command));
    // The short form takes no stack depth and registers 4096. The extended form above asked for
    // 2048.
    EXPECT_EQ(command.stack_depth, 4096u);
    cli_registry_free(registry);
  });
}

TEST_F(CliRegistryTest, DeletingTrimsAndJoinsTheName) {
  run_thread([] {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "my_cmd", CliCommandFlagDefault, first, nullptr);
    cli_registry_add_command(registry, "other", CliCommandFlagDefault, first, nullptr);
    // Blanks at the ends are cut and the one inside becomes an underscore, so "  my cmd " finds
    // "my_cmd". Adding is stricter: there a blank in the name stops the system.
    cli_registry_delete_command(registry, "  my cmd ");
    // An unknown name is ignored and is not an error.
    cli_registry_delete_command(registry, "missing");
    EXPECT_EQ(names(registry), (std::vector<std::string>{"other"}));
    cli_registry_free(registry);
  });
}

TEST_F(CliRegistryTest, LookingUpAMissingNameLeavesTheResult) {
  run_thread([] {
    CliRegistry* registry = cli_registry_alloc();
    // Filled with recognisable values first, so the checks can see that a failed lookup leaves
    // them alone.
    CliRegistryCommand command{reinterpret_cast<void*>(7), first, CliCommandFlagExternal, 99};
    KovaString* key = kova_string_alloc_set_str("nothing");
    EXPECT_FALSE(cli_registry_get_command(registry, key, &command));
    EXPECT_EQ(command.context, reinterpret_cast<void*>(7));
    EXPECT_EQ(command.stack_depth, 99u);
    kova_string_free(key);
    cli_registry_free(registry);
  });
}

TEST_F(CliRegistryTest, BadCommandsStopTheSystem) {
  // The cases in turn: a blank in the name, two flags that exclude each other, no name and no
  // callback.
  struct Case {
    const char* name;
    CliCommandFlag flags;
    CliCommandExecuteCallback callback;
  };
  const Case cases[] = {
      {"my cmd", CliCommandFlagDefault, first},
      {"both", CliCommandFlagDontAttachStdio | CliCommandFlagUseShellThread, first},
      {nullptr, CliCommandFlagDefault, first},
      {"none", CliCommandFlagDefault, nullptr},
  };
  for (const Case& c : cases) {
    // Each case runs in a child process, which ends inside the add call. The message replaces a
    // null name with text, because a null pointer must not be streamed as a string.
    EXPECT_EXIT(
        {
          log_to_stderr();
          run_thread([&] {
            CliRegistry* registry = cli_registry_alloc();
            cli_registry_add_command(registry, c.name, c.flags, c.callback, nullptr);
          });
        },
        ::testing::ExitedWithCode(86), "kova_check failed")
        << (c.name != nullptr ? c.name : "(null)");
  }
}

TEST_F(CliRegistryTest, InterruptTestReadsOneCharacter) {
  // The last field counts the bytes still waiting after the call. It shows that at most one was
  // taken: from ETX followed by x, the x remains.
  struct Case {
    std::string input;
    bool hang_up;
    bool result;
    size_t left;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"", false, false, 0},
      {"a", false, false, 0},  // the a is gone
      {"\x03", false, true, 0},
      {"\x03x", false, true, 1},
      {"", true, true, 0},
  };
  // clang-format on
  run_thread([&] {
    for (const Case& c : cases) {
      PipeSideBundle pipes = pipe_alloc(64, 1);
      pipe_install_as_stdio(pipes.bobs_side);
      pipe_send(pipes.alices_side, c.input.data(), c.input.size());
      // With the other side gone and nothing buffered, the function reports true without having
      // seen an ETX.
      if (c.hang_up) pipe_free(pipes.alices_side);
      EXPECT_EQ(cli_is_pipe_broken_or_is_etx_next_char(pipes.bobs_side), c.result) << c.input;
      EXPECT_EQ(pipe_bytes_available(pipes.bobs_side), c.left) << c.input;
      // The thread's standard streams still lead to this side of the pipe, so they are reset
      // before it is freed.
      kova_thread_set_stdout_callback(nullptr, nullptr);
      kova_thread_set_stdin_callback(nullptr, nullptr);
      if (!c.hang_up) pipe_free(pipes.alices_side);
      pipe_free(pipes.bobs_side);
    }
  });
}

TEST_F(CliRegistryTest, UsageNamesTheCommandAndTheOption) {
  run_thread([] {
    std::string out;
    kova_thread_set_stdout_callback(
        [](const char* data, size_t size, void* context) { static_cast<std::string*>(context)->append(data, size); },
        &out);
    cli_print_usage("sysctl debug", "2", "<1|0>");
    // The usage text ends without a line break, so its last part may still sit in the line buffer.
    // It has to be flushed while the callback is set, and before the local string is read.
    kova_fflush(stdout);
    kova_thread_set_stdout_callback(nullptr, nullptr);
    EXPECT_EQ(out, "sysctl debug: illegal option -- 2\r\nusage: sysctl debug <1|0>");
  });
}

}  // namespace
