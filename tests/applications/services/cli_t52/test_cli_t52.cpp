#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "cli_t52/cli_t52.h"
#include "core_fixture.h"
#include "firmware_applications_t52/applications.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_version.h"
#include "pipe_terminal.h"

namespace {

class CliT52Test : public CoreTest {
 protected:
  // The start-up's table, as at a boot.
  void SetUp() override {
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
    ASSERT_EQ(TESSAND_CLI_COMMANDS_COUNT + device.size(), names.size());
    for (const std::string& name : device) {
      KovaString* text = kova_string_alloc_set_str(name.c_str());
      CliRegistryCommand command{};
      ASSERT_TRUE(cli_registry_get_command(registry, text, &command)) << name;
      EXPECT_EQ(command.stack_depth, 4096u) << name;
      EXPECT_EQ(command.flags, CliCommandFlagParallelSafe) << name;
      EXPECT_EQ(command.context, nullptr) << name;
      kova_string_free(text);
    }
    for (size_t i = 0; i < TESSAND_CLI_COMMANDS_COUNT; i++) {
      const TessandInternalCommandApplication& row = TESSAND_CLI_COMMANDS[i];
      KovaString* name = kova_string_alloc_set_str(row.name);
      CliRegistryCommand command{};
      ASSERT_TRUE(cli_registry_get_command(registry, name, &command)) << row.name;
      EXPECT_EQ(command.execute_callback, row.callback) << row.name;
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
      ASSERT_EQ(banner.substr(0, 19), "\033[38;2;255;130;0m\r\n");
      const std::string plain = std::regex_replace(banner.substr(19), std::regex("\033\\[[0-9;]*m"), "");
      std::vector<std::string> lines;
      for (size_t from = 0, end; (end = plain.find("\r\n", from)) != std::string::npos; from = end + 2) {
        lines.push_back(plain.substr(from, end - from));
      }
      ASSERT_EQ(lines.size(), 7u) << PipeTerminal::escaped(plain);
      for (const std::string& line : lines) EXPECT_EQ(line.size(), lines[0].size()) << line;
      EXPECT_NE(lines[3].find("> CLI"), std::string::npos);
      EXPECT_NE(banner.find("\033[92m  > CLI"), std::string::npos);
      const std::string rest = out.substr(at + welcome.size());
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

}  // namespace
