/*
 * Checks the command registry that the start-up hook fills, first by reading it back and then by
 * typing into a shell on a piped terminal. Each test runs its body through run_thread, calls
 * cli_on_system_start before it opens RECORD_CLI, and closes the record last. One test compares
 * names, stack sizes and flags, and one takes the greeting apart. The last one holds the remote
 * rules against a table of expected verdicts, then replays them in a second registry whose
 * commands only record that they ran.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cli_t52/cli_t52.h"
#include "core_fixture.h"
#include "firmware_applications_t52/applications.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_nvm.h"
#include "kova_hal/kova_hal_version.h"
#include "pipe_terminal.h"

namespace {

class CliT52Test : public CoreTest {
 protected:
  // The start-up's table, as at a boot.
  void SetUp() override {
    // The start hook called in each test registers the rows of this table, so it has to be in
    // place before any test body runs.
    cli_commands_set_table(TESSAND_CLI_COMMANDS, TESSAND_CLI_COMMANDS_COUNT);
    CoreTest::SetUp();
  }
};

TEST_F(CliT52Test, StartHookPublishesTheCommandTable) {
  run_thread([] {
    cli_on_system_start();
    auto* registry = static_cast<CliRegistry*>(kova_record_open(RECORD_CLI));
    std::vector<std::string> names;
    cli_registry_walk_names(
        registry,
        [](const char* name, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(name); },
        &names);
    // Both lists are sorted, so the order of the walk does not matter, while a missing, extra or
    // doubled name still fails the comparison.
    std::sort(names.begin(), names.end());
    // The device's own commands and the table's rows; the debug commands
    // only with the flag, which a fresh chip does not have.
    const std::vector<std::string> device = {"audio",        "date",   "device_info",   "display",
                                             "light_sensor", "sl_cli", "status_lights", "sysctl"};
    std::vector<std::string> expected = device;
    for (const char* name : {"crypto_backup", "echo", "fetch", "free", "free_blocks", "input", "loader", "log",
                             "matter", "power", "storage", "tar", "top", "update", "uptime"}) {
      expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    // Ties the names above to the table itself: 8 device commands and 15 listed rows make 23, so a
    // row added to the table needs its name added here too.
    ASSERT_EQ(TESSAND_CLI_COMMANDS_COUNT + device.size(), names.size());
    for (const std::string& name : device) {
      KovaString* text = kova_string_alloc_set_str(name.c_str());
      CliRegistryCommand command{};
      ASSERT_TRUE(cli_registry_get_command(registry, text, &command)) << name;
      EXPECT_EQ(command.stack_depth, 4096u) << name;
      EXPECT_EQ(command.flags, CliCommandFlagParallelSafe) << name;
      EXPECT_EQ(command.context, nullptr) << name;
      // The key belongs to the test, not to the lookup, and is freed once the checks are done.
      kova_string_free(text);
    }
    for (size_t i = 0; i < TESSAND_CLI_COMMANDS_COUNT; i++) {
      const TessandInternalCommandApplication& row = TESSAND_CLI_COMMANDS[i];
      KovaString* name = kova_string_alloc_set_str(row.name);
      CliRegistryCommand command{};
      ASSERT_TRUE(cli_registry_get_command(registry, name, &command)) << row.name;
      EXPECT_EQ(command.execute_callback, row.callback) << row.name;
      // Rows of the table run on 2048 unless they are crypto_backup, which gets the 4096 that the
      // device's own commands have. Unlike those, no row is marked parallel safe.
      EXPECT_EQ(command.stack_depth, std::string(row.name) == "crypto_backup" ? 4096u : 2048u) << row.name;
      EXPECT_EQ(command.flags, CliCommandFlagDefault) << row.name;
      EXPECT_EQ(command.context, nullptr) << row.name;
      kova_string_free(name);
    }
    kova_record_close(RECORD_CLI);
  });
}

TEST_F(CliT52Test, MessageOfTheDayGreetsTheConsole) {
  run_thread([] {
    cli_on_system_start();
    auto* registry = static_cast<CliRegistry*>(kova_record_open(RECORD_CLI));
    {
      // The terminal works on the registry, so the enclosing block ends its life before the record
      // is closed.
      PipeTerminal terminal(registry, nullptr, cli_main_motd);
      const std::string out = terminal.read_until("\r\n>: ");
      const std::string welcome =
          "\r\n\033[97mWelcome to TAVO Bar \033[93mU5\033[97m Command Line Interface!\r\n"
          "Read the manual: [insert docs link here]\r\n"
          "Run `help` or `?` to list available commands\r\n\r\n\033[0m";
      const size_t at = out.find(welcome);
      ASSERT_NE(at, std::string::npos) << PipeTerminal::escaped(out);
      // Orange, an empty line, then a frame of seven lines of one width.
      const std::string banner = out.substr(0, at);
      // The colour sequence takes 17 characters and the line end 2, which makes the 19 cut off
      // here and skipped below.
      ASSERT_EQ(banner.substr(0, 19), "\033[38;2;255;130;0m\r\n");
      // Colour codes take no room on the screen, so they are removed before the widths of the
      // lines are compared.
      const std::string plain = std::regex_replace(banner.substr(19), std::regex("\033\\[[0-9;]*m"), "");
      std::vector<std::string> lines;
      // Only text that ends in a line break counts as a line; whatever follows the last break is
      // left out of the seven.
      for (size_t from = 0, end; (end = plain.find("\r\n", from)) != std::string::npos; from = end + 2) {
        lines.push_back(plain.substr(from, end - from));
      }
      ASSERT_EQ(lines.size(), 7u) << PipeTerminal::escaped(plain);
      for (const std::string& line : lines) EXPECT_EQ(line.size(), lines[0].size()) << line;
      EXPECT_NE(lines[3].find("> CLI"), std::string::npos);
      // Searched in the unstripped banner, because the colour in front of the label is already
      // gone from `lines`.
      EXPECT_NE(banner.find("\033[92m  > CLI"), std::string::npos);
      const std::string rest = out.substr(at + welcome.size());
      // Without version information the shell prints no version line, and the prompt has to follow
      // the welcome directly.
      if (kova_hal_version_get_firmware_version() != nullptr) {
        EXPECT_TRUE(std::regex_search(rest, std::regex("^Firmware version: .* \\(.* built on .*\\)\r\n")))
            << PipeTerminal::escaped(rest);
      } else {
        EXPECT_EQ(rest, "\r\n>: ");
      }
    }
    kova_record_close(RECORD_CLI);
  });
}

// What a console over the network may run, command by command and
// sub-command by sub-command, as the owner decided it. Every registered
// command must be here, and every word its rule names.
enum class Remote { Allowed, Refused, PathsChecked };
// One command's rule in the test's own terms, chosen by the first word after the name. With the
// sysctl entry below, `sysctl debug 1` is Refused, while `sysctl` and `sysctl zz 1` fall to `rest`
// and are Allowed.
struct Expected {
  Remote rest;  // no word, or a word the rule does not name
  std::map<std::string, Remote> words;
};
const std::map<std::string, Expected>& expected_rules() {
  using enum Remote;
  // The map iterates in key order, which the test relies on when it compares these names with a
  // sorted list.
  static const std::map<std::string, Expected> rules = {
      {"audio", {Allowed, {}}},
      {"crypto_backup",
       {Allowed, {{"create", Allowed}, {"verify", Allowed}, {"restore", Refused}, {"remove", Refused}}}},
      {"date", {Allowed, {}}},
      {"device_info", {Allowed, {}}},
      {"display", {Allowed, {}}},
      {"echo", {Allowed, {}}},
      {"factory_reset", {Refused, {}}},
      {"fetch", {PathsChecked, {}}},
      {"free", {Allowed, {}}},
      {"free_blocks", {Allowed, {}}},
      {"gpio", {Allowed, {}}},
      {"input", {Allowed, {}}},
      {"light_sensor", {Allowed, {}}},
      {"loader", {Allowed, {}}},
      {"log", {Allowed, {}}},
      {"matter", {Allowed, {{"switch", Allowed}, {"fabrics", Allowed}, {"reset", Refused}, {"comm", Refused}}}},
      {"otp", {Allowed, {{"dump", Allowed}, {"program", Refused}}}},
      {"power", {Allowed, {}}},
      {"sl_cli", {Allowed, {}}},
      {"status_lights", {Allowed, {}}},
      {"storage", {PathsChecked, {}}},
      {"sysctl", {Allowed, {{"debug", Refused}, {"storage_bkp_unlock", Refused}}}},
      {"tar", {PathsChecked, {}}},
      {"top", {Allowed, {}}},
      {"update",
       {Allowed,
        {{"install", Allowed},
         {"install_tar", Allowed},
         {"install_web", Allowed},
         {"917_probe", Allowed},
         {"917", Refused},
         {"917_ta", Refused}}}},
      {"uptime", {Allowed, {}}},
  };
  return rules;
}

// There is no default case, and a kind that matches none of the labels comes out as Refused, the
// strictest answer.
Remote remote_of(CliRemoteVerdictKind kind) {
  switch (kind) {
    case CliRemoteVerdictAllowed: return Remote::Allowed;
    case CliRemoteVerdictPathsChecked: return Remote::PathsChecked;
    case CliRemoteVerdictRefused: break;
  }
  return Remote::Refused;
}

// Stands in for every command: the shell's verdict is the test, not the body.
std::vector<std::string> g_ran;
// Leaves two traces: the entry in g_ran counts the executions, and the printed word comes back
// through the terminal as the command's output. The context is the command's name.
void record_run(PipeSide*, KovaString* args, void* context) {
  g_ran.push_back(std::string(static_cast<const char*>(context)) + " " + kova_string_get_cstr(args));
  printf("ran");
}

TEST_F(CliT52Test, EveryCommandAndSubcommandHasItsVerdictOverTheNetworkAndRunsLocally) {
  run_thread([] {
    kova_hal_nvm_set_flag(KovaHalNvmFlagDebug);  // the debug commands exist
    cli_on_system_start();
    auto* registry = static_cast<CliRegistry*>(kova_record_open(RECORD_CLI));
    std::vector<std::string> names;
    cli_registry_walk_names(
        registry,
        [](const char* name, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(name); },
        &names);
    std::vector<std::string> expected_names;
    for (const auto& [name, rule] : expected_rules()) expected_names.push_back(name);
    std::sort(names.begin(), names.end());
    // These are 26 names: the 23 of the first test plus factory_reset, gpio and otp, which the
    // debug flag brings in.
    EXPECT_EQ(names, expected_names) << "a command without an expected rule, or one gone";

    // The same names and rules over recording bodies, in a shell of their own.
    CliRegistry* stand_ins = cli_registry_alloc();
    for (const std::string& name : names) {
      KovaStringPtr key(kova_string_alloc_set_str(name.c_str()));
      CliRegistryCommand command{};
      ASSERT_TRUE(cli_registry_get_command(registry, key.get(), &command));
      // `names` must not be changed from here on, since a short string keeps its characters inside
      // the vector's element and would move with it.
      void* context = const_cast<char*>(name.c_str());  // `names` outlives the registry
      if (command.remote == nullptr) {
        ADD_FAILURE() << name << " states no rule";
        // Registered even without a rule, so that the runs below still find a command of this
        // name.
        cli_registry_add_command_ex(stand_ins, name.c_str(), CliCommandFlagDefault, record_run, context, 2048);
        continue;
      }
      const CliRemoteRule& rule = *command.remote;
      const auto& expected = expected_rules().at(name);
      std::map<std::string, Remote> words;
      for (size_t i = 0; i < rule.word_count; i++) words[rule.words[i].word] = remote_of(rule.words[i].verdict.kind);
      // Only looks for words the table lacks. Whether a word is refused shows when its line is
      // typed below.
      for (const auto& [word, remote] : words) {
        EXPECT_TRUE(expected.words.contains(word)) << name << " " << word << ": a sub-command nobody expected";
      }
      EXPECT_EQ(remote_of(rule.rest.kind), expected.rest) << name;
      // The rule of the real command goes in as it is, so the shell judges the same words and
      // verdicts as on the device.
      cli_registry_add_command_remote(stand_ins, name.c_str(), CliCommandFlagDefault, record_run, context, 2048, rule);
    }

    // The same lines are typed twice, each time into a new terminal: first as a remote console,
    // then as a local one, where nothing may be refused.
    for (const bool remote : {true, false}) {
      PipeTerminal terminal(stand_ins);
      if (remote) terminal.set_remote();
      terminal.read_until(">: ");
      for (const auto& [name, expected] : expected_rules()) {
        // The bare name and the unknown word `zz` both have to get the verdict of `rest`. For
        // matter this makes six lines: these two and one for each of its four words, of which
        // `matter reset 1` and `matter comm 1` are refused remotely.
        std::vector<std::pair<std::string, Remote>> lines = {{name, expected.rest}, {name + " zz 1", expected.rest}};
        for (const auto& [word, verdict] : expected.words) lines.push_back({name + " " + word + " 1", verdict});
        for (const auto& [line, verdict] : lines) {
          g_ran.clear();
          const std::string out = terminal.run(line);
          // PathsChecked counts as running here, because the typed arguments are only words and a
          // 1, with no path to object to.
          const bool refused = remote && verdict == Remote::Refused;
          if (refused) {
            EXPECT_EQ(out.rfind("Refused for a remote console: ", 0), 0u) << line << ": " << out;
            // The fixed opening is 30 characters long, so at least 11 more have to explain the
            // refusal.
            EXPECT_GT(out.size(), 40u) << line << ": the reason says what and why";
            EXPECT_TRUE(g_ran.empty()) << line;
          } else {
            EXPECT_EQ(out, "ran") << line << (remote ? " over the network" : " locally");
            EXPECT_EQ(g_ran.size(), 1u) << line;
          }
        }
      }
      // The shell's own commands are everyone's.
      EXPECT_EQ(terminal.run("help").rfind("Available commands:", 0), 0u);
    }
    // Both terminals ended with their pass of the loop, so nothing reads this registry any more.
    cli_registry_free(stand_ins);
    kova_record_close(RECORD_CLI);
    // Takes back the flag set at the top, because the start hook test expects a registry without
    // the debug commands.
    kova_hal_nvm_reset_flag(KovaHalNvmFlagDebug);
  });
}

}  // namespace
