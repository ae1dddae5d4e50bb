#include "cli/shell/cli_ansi.h"

#include <cstdlib>

#include "kova/core/check.h"

struct CliAnsiParser {
  CliAnsiParserState state;
  CliModKey modifiers;
};

namespace {

constexpr uint8_t kEsc = 27;

// Parameter and intermediate bytes of a control sequence; any other byte
// ends it.
bool is_sequence_inner(uint8_t byte) { return byte >= 0x20 && byte <= 0x3F; }

bool is_letter(uint8_t byte) { return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'); }

// Bytes above 127 would otherwise collide with the values of the cursor keys
// (a byte of UTF-8 text such as 0x81 would move the cursor); the line only
// takes ASCII, so they stand for no key.
CliKey key_of_byte(uint8_t byte) { return byte < CliKeySpecial ? static_cast<CliKey>(byte) : CliKeyUnrecognized; }

CliAnsiParserResult emit(CliAnsiParser* parser, CliModKey modifiers, CliKey key) {
  parser->state = CliAnsiParserStateInitial;
  parser->modifiers = CliModKeyNo;
  return CliAnsiParserResult{true, CliKeyCombo{modifiers, key}};
}

CliAnsiParserResult wait_in(CliAnsiParser* parser, CliAnsiParserState state) {
  parser->state = state;
  return CliAnsiParserResult{false, CliKeyCombo{CliModKeyNo, CliKeyUnrecognized}};
}

}  // namespace

CliAnsiParser* cli_ansi_parser_alloc(void) { return static_cast<CliAnsiParser*>(malloc(sizeof(CliAnsiParser))); }

void cli_ansi_parser_free(CliAnsiParser* parser) {
  kova_check(parser != nullptr);
  free(parser);
}

CliKey cli_ansi_key_from_mnemonic(char letter) {
  switch (letter) {
    case 'A': return CliKeyUp;
    case 'B': return CliKeyDown;
    case 'C': return CliKeyRight;
    case 'D': return CliKeyLeft;
    case 'F': return CliKeyEnd;
    case 'H': return CliKeyHome;
    default: return CliKeyUnrecognized;
  }
}

CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c) {
  kova_check(parser != nullptr);
  const auto byte = static_cast<uint8_t>(c);
  switch (parser->state) {
    case CliAnsiParserStateInitial:
      if (byte == kEsc) return wait_in(parser, CliAnsiParserStateEscape);
      return emit(parser, CliModKeyNo, key_of_byte(byte));

    case CliAnsiParserStateEscapeTimedOut:
      // The Esc went out as a key; a "[" still makes it a sequence's start.
      if (byte == '[') return wait_in(parser, CliAnsiParserStateEscapeBrace);
      if (byte == kEsc) return wait_in(parser, CliAnsiParserStateEscape);
      return emit(parser, CliModKeyNo, key_of_byte(byte));

    case CliAnsiParserStateEscape:
      if (byte == kEsc) return emit(parser, CliModKeyNo, CliKeyEsc);
      if (byte == '[') return wait_in(parser, CliAnsiParserStateEscapeBrace);
      return emit(parser, CliModKeyAlt, key_of_byte(byte));

    case CliAnsiParserStateEscapeBrace:
      if (byte == '1') return wait_in(parser, CliAnsiParserStateEscapeBraceOne);
      if (is_sequence_inner(byte)) return wait_in(parser, CliAnsiParserStateEscapeBraceSkip);
      return emit(parser, CliModKeyNo, cli_ansi_key_from_mnemonic(c));

    case CliAnsiParserStateEscapeBraceOne:
      if (byte == ';') return wait_in(parser, CliAnsiParserStateEscapeBraceOneSemicolon);
      if (is_sequence_inner(byte)) return wait_in(parser, CliAnsiParserStateEscapeBraceSkip);
      return emit(parser, CliModKeyNo, CliKeyUnrecognized);

    case CliAnsiParserStateEscapeBraceOneSemicolon:
      if (byte >= '0' && byte <= '9') {
        // The terminal sends 1 + the modifier bits, of which bit 0 is Shift,
        // a modifier the console does not tell apart.
        const int bits = byte > '0' ? byte - '1' : 0;
        parser->modifiers = static_cast<CliModKey>(bits & ~1);
        return wait_in(parser, CliAnsiParserStateEscapeBraceOneSemicolonModifiers);
      }
      if (is_sequence_inner(byte)) return wait_in(parser, CliAnsiParserStateEscapeBraceSkip);
      return emit(parser, CliModKeyNo, CliKeyUnrecognized);

    case CliAnsiParserStateEscapeBraceOneSemicolonModifiers:
      if (is_letter(byte)) return emit(parser, parser->modifiers, cli_ansi_key_from_mnemonic(c));
      if (is_sequence_inner(byte)) return wait_in(parser, CliAnsiParserStateEscapeBraceSkip);
      return emit(parser, CliModKeyNo, CliKeyUnrecognized);

    case CliAnsiParserStateEscapeBraceSkip:
      if (is_sequence_inner(byte)) return wait_in(parser, CliAnsiParserStateEscapeBraceSkip);
      return emit(parser, CliModKeyNo, CliKeyUnrecognized);
  }
  kova_crash("bad ANSI parser state");
}

// Over a network a key's bytes may come in two reads with a pause between:
// a sequence begun is kept, and an Esc that looked lone is a key of its own
// but may still begin one.
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
  kova_check(parser != nullptr);
  if (parser->state != CliAnsiParserStateEscape) {
    return CliAnsiParserResult{false, CliKeyCombo{CliModKeyNo, CliKeyUnrecognized}};
  }
  parser->state = CliAnsiParserStateEscapeTimedOut;
  return CliAnsiParserResult{true, CliKeyCombo{CliModKeyNo, CliKeyEsc}};
}
