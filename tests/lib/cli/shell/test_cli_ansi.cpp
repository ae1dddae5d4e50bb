/*
 * Feeds terminal bytes to the ANSI parser and checks which key combinations come out. One parser
 * lives through a whole test, so whatever a step leaves half read shapes the result of the next.
 * The first test runs a table of keys whose bytes arrive in one go; the second puts pauses between
 * the bytes by calling the parser's timeout function.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/shell/cli_ansi.h"
#include "core_fixture.h"

namespace {

using Combos = std::vector<std::pair<uint8_t, uint8_t>>;  // {modifiers, key} of each finished result

// Feeds the bytes one at a time and collects the results marked done, so a byte that merely
// advances a sequence adds nothing. With `pause_after` the timeout is reported once, after the
// last byte. The parser keeps its state on return, and the next call may finish a key begun here.
Combos parse(CliAnsiParser* parser, std::string_view bytes, bool pause_after = false) {
  Combos out;
  auto take = [&](CliAnsiParserResult r) {
    if (r.is_done) out.emplace_back(r.result.modifiers, r.result.key);
  };
  for (char c : bytes) take(cli_ansi_parser_feed(parser, c));
  if (pause_after) take(cli_ansi_parser_feed_timeout(parser));
  return out;
}

class CliAnsiTest : public CoreTest {};

TEST_F(CliAnsiTest, TerminalBytesBecomeKeyCombinations) {
  struct Case {
    const char* what;
    std::string bytes;
    Combos expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"printable", "a~", {{CliModKeyNo, 'a'}, {CliModKeyNo, '~'}}},
      {"control keys", "\x03\x04\x08\x09\x0c\x0d\x17\x7f",
       {{0, CliKeyETX}, {0, CliKeyEOT}, {0, CliKeyBackspace}, {0, CliKeyTab}, {0, CliKeyFF}, {0, CliKeyCR},
        {0, CliKeyETB}, {0, CliKeyDEL}}},
      {"arrows", "\033[A\033[B\033[C\033[D", {{0, CliKeyUp}, {0, CliKeyDown}, {0, CliKeyRight}, {0, CliKeyLeft}}},
      {"home and end", "\033[H\033[F", {{0, CliKeyHome}, {0, CliKeyEnd}}},
      {"ctrl+left", "\033[1;5D", {{CliModKeyCtrl, CliKeyLeft}}},
      {"alt+right", "\033[1;3C", {{CliModKeyAlt, CliKeyRight}}},
      {"meta+up", "\033[1;9A", {{CliModKeyMeta, CliKeyUp}}},
      {"shift is not told apart", "\033[1;2B\033[1;4D\033[1;6C",
       {{CliModKeyNo, CliKeyDown}, {CliModKeyAlt, CliKeyLeft}, {CliModKeyCtrl, CliKeyRight}}},
      {"esc esc is one esc", "\033\033", {{0, CliKeyEsc}}},
      {"alt+letter", "\033b", {{CliModKeyAlt, 'b'}}},
      {"unknown final letter", "\033[Z", {{0, CliKeyUnrecognized}}},
      {"ESC [ 1 then other", "\033[1x", {{0, CliKeyUnrecognized}}},
      // Keys we have no use for are read whole: none of their bytes is text.
      {"delete key", "\033[3~", {{0, CliKeyUnrecognized}}},
      {"page up then a", "\033[5~a", {{0, CliKeyUnrecognized}, {0, 'a'}}},
      {"F5", "\033[15~", {{0, CliKeyUnrecognized}}},
      {"home as ESC [ 1 ~", "\033[1~", {{0, CliKeyUnrecognized}}},
      {"two-digit modifier", "\033[1;10A", {{0, CliKeyUnrecognized}}},
      // Bytes above 127 share values with the cursor keys.
      {"UTF-8 bytes", "\xc4\x81\xc4\x83", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
  };
  // clang-format on
  run_thread([&] {
    CliAnsiParser* parser = cli_ansi_parser_alloc();
    // The cases share one parser: a sequence that was not read to its end would spoil the case
    // after it.
    for (const Case& c : cases) EXPECT_EQ(parse(parser, c.bytes), c.expected) << c.what;
    cli_ansi_parser_free(parser);
  });
}

TEST_F(CliAnsiTest, APauseTurnsALoneEscIntoEscAndKeepsAHalfSequence) {
  run_thread([] {
    // The steps below depend on their order, since each starts from the state the one before left
    // in the parser.
    CliAnsiParser* parser = cli_ansi_parser_alloc();
    EXPECT_EQ(parse(parser, "\033", true), (Combos{{0, CliKeyEsc}}));
    EXPECT_EQ(parse(parser, "a"), (Combos{{0, 'a'}}));                  // a plain key after the Esc
    EXPECT_EQ(parse(parser, "\033[A", true), (Combos{{0, CliKeyUp}}));  // within the pause: Up
    // The rest of a key in a later read, after the pause.
    EXPECT_EQ(parse(parser, "\033[1;", true), Combos{});
    // The timeout gave no key for ESC [ 1 ; and dropped nothing either, so 5D completes Ctrl+Left.
    EXPECT_EQ(parse(parser, "5D"), (Combos{{CliModKeyCtrl, CliKeyLeft}}));
    EXPECT_EQ(parse(parser, "\033[", true), Combos{});
    EXPECT_EQ(parse(parser, "B"), (Combos{{0, CliKeyDown}}));
    EXPECT_EQ(parse(parser, "\033", true), (Combos{{0, CliKeyEsc}}));
    // The Esc was already reported at the pause, yet [C still ends as Right: one split key gives
    // two results, Esc and then Right.
    EXPECT_EQ(parse(parser, "[C"), (Combos{{0, CliKeyRight}}));
    EXPECT_EQ(parse(parser, "\033", true), (Combos{{0, CliKeyEsc}}));
    // An ESC after a reported Esc starts a new key. Taken as the second half of ESC ESC, it would
    // give another Esc and then a plain b.
    EXPECT_EQ(parse(parser, "\033b"), (Combos{{CliModKeyAlt, 'b'}}));
    // No byte is fed here, so this is a timeout with no key begun, and it must not produce an Esc.
    EXPECT_EQ(parse(parser, "", true), Combos{});
    cli_ansi_parser_free(parser);
  });
}

}  // namespace
