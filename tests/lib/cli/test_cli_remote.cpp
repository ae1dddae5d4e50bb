/*
 * Checks how a rule decides whether a command line may run from a remote console. A rule is either
 * a table of first words with a fallback verdict, or one verdict for the whole command. The rules
 * are built at compile time and then asked with argument strings, including a null one.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/cli_remote.h"

namespace {

// The words stand in lower case, yet "DEBUG" and "Debug" match too. Blanks, tabs and quotes around
// the first word are also ignored.
constexpr CliRemoteWord kWords[] = {
    {"917", cli_remote_refused("flashing")},
    {"debug", cli_remote_refused("the debug flag")},
    {"list", cli_remote_paths_checked()},
};
constexpr CliRemoteRule kRule = cli_remote_rule(kWords, cli_remote_allowed());
constexpr CliRemoteRule kWhole = cli_remote_rule(cli_remote_refused("all of it"));

// Every spelling a command's own reader could still take for the word.
TEST(CliRemote, TheFirstWordPicksItsVerdictInAnySpellingACommandMightTake) {
  struct Case {
    const char* args;
    CliRemoteVerdictKind kind;
    // Null where the case expects no reason. The text is then not compared.
    const char* reason;
  };
  // The match needs the whole word: neither "9170" nor "91" is "917", so both get the fallback
  // verdict.
  const Case cases[] = {
      {"917 /ext/fw.rps", CliRemoteVerdictRefused, "flashing"},
      {"917", CliRemoteVerdictRefused, "flashing"},
      {"  917 /ext/fw.rps", CliRemoteVerdictRefused, "flashing"},
      {"\t917\t/ext/fw.rps", CliRemoteVerdictRefused, "flashing"},
      {"\"917\" /ext/fw.rps", CliRemoteVerdictRefused, "flashing"},
      {"\"917", CliRemoteVerdictRefused, "flashing"},
      {"DEBUG 1", CliRemoteVerdictRefused, "the debug flag"},
      {"Debug\r\n", CliRemoteVerdictRefused, "the debug flag"},
      {"list /ext", CliRemoteVerdictPathsChecked, nullptr},
      {"9170 /ext/fw.rps", CliRemoteVerdictAllowed, nullptr},
      {"91", CliRemoteVerdictAllowed, nullptr},
      {"install /ext/update.json", CliRemoteVerdictAllowed, nullptr},
      {"", CliRemoteVerdictAllowed, nullptr},
  };
  for (const Case& c : cases) {
    const CliRemoteVerdict verdict = cli_remote_verdict(&kRule, c.args);
    EXPECT_EQ(verdict.kind, c.kind) << c.args;
    if (c.reason != nullptr) {
      EXPECT_STREQ(verdict.reason, c.reason) << c.args;
    }
  }
  // Null arguments count as an empty line, which names no listed word.
  EXPECT_EQ(cli_remote_verdict(&kRule, nullptr).kind, CliRemoteVerdictAllowed);
}

TEST(CliRemote, AWholeVerdictHoldsForEveryLineAndNoRuleIsRefused) {
  for (const char* args : {"", "anything", "917 x"}) {
    EXPECT_EQ(cli_remote_verdict(&kWhole, args).kind, CliRemoteVerdictRefused) << args;
    EXPECT_STREQ(cli_remote_reason(cli_remote_verdict(&kWhole, args)), "all of it");
    // A command without a rule is refused, not allowed, and the reason says that the rule is
    // absent.
    const CliRemoteVerdict none = cli_remote_verdict(nullptr, args);
    EXPECT_EQ(none.kind, CliRemoteVerdictRefused) << args;
    EXPECT_EQ(std::string(cli_remote_reason(none)), "this command states no rule for consoles over the network");
  }
}

}  // namespace
