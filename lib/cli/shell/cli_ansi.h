// Keys of the console and the parser that makes them from terminal bytes.
//
// How it works. A terminal sends a plain key as its byte and the cursor keys
// as escape sequences: ESC [ A for Up, ESC [ 1 ; 5 D for Ctrl+Left (the digit
// after the semicolon is 1 + the modifier bits). The parser takes one byte at
// a time and says when a key combination is finished. A lone Esc cannot be
// told from the start of a sequence by its byte, so the shell calls
// cli_ansi_parser_feed_timeout after a short pause in the input, which turns
// a pending Esc into the Esc key. Over a network a key's bytes may still
// come in two reads with a longer pause between, so a pause drops nothing:
// a sequence begun goes on with the next byte, and a "[" right after an Esc
// that went out as a key still begins one. Sequences the console has no key for (the
// Delete, Insert and page keys, function keys) are read to their final byte
// and give CliKeyUnrecognized, so none of their bytes reach the line as text.
#pragma once

#include <cstdint>

typedef enum : uint8_t {
  CliKeyUnrecognized = 0,
  CliKeySOH = 1,
  CliKeyETX = 3,
  CliKeyEOT = 4,
  CliKeyBell = 7,
  CliKeyBackspace = 8,
  CliKeyTab = 9,
  CliKeyLF = 10,
  CliKeyVT = 11,  // Ctrl+K
  CliKeyFF = 12,
  CliKeyCR = 13,
  CliKeyNAK = 21,  // Ctrl+U
  CliKeyETB = 23,
  CliKeyEsc = 27,
  CliKeyUS = 31,
  CliKeySpace = 32,
  CliKeyDEL = 127,
  CliKeySpecial = 128,
  CliKeyLeft = 129,
  CliKeyRight = 130,
  CliKeyUp = 131,
  CliKeyDown = 132,
  CliKeyHome = 133,
  CliKeyEnd = 134,
} CliKey;  // any other value is the printable character of that byte

typedef enum : uint8_t {
  CliModKeyNo = 0,
  CliModKeyAlt = 2,
  CliModKeyCtrl = 4,
  CliModKeyMeta = 8,
} CliModKey;  // bits

typedef struct {
  CliModKey modifiers;
  CliKey key;
} CliKeyCombo;

typedef struct {
  bool is_done;
  CliKeyCombo result;
} CliAnsiParserResult;

typedef enum : uint8_t {
  CliAnsiParserStateInitial = 0,
  CliAnsiParserStateEscape = 1,
  CliAnsiParserStateEscapeBrace = 2,
  CliAnsiParserStateEscapeBraceOne = 3,
  CliAnsiParserStateEscapeBraceOneSemicolon = 4,
  CliAnsiParserStateEscapeBraceOneSemicolonModifiers = 5,
  // Inside a sequence without a key of ours: waits for its final byte.
  CliAnsiParserStateEscapeBraceSkip = 6,
  // A pause after an Esc gave the Esc key; a "[" next still begins a sequence.
  CliAnsiParserStateEscapeTimedOut = 7,
} CliAnsiParserState;

typedef struct CliAnsiParser CliAnsiParser;

CliAnsiParser* cli_ansi_parser_alloc(void);
void cli_ansi_parser_free(CliAnsiParser* parser);

// One byte of input; is_done tells whether a key combination is finished.
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char byte);
// A pause in the input: a pending Esc becomes the Esc key; a sequence begun
// is kept for the bytes still to come.
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser);

// The key named by the final letter of a cursor sequence ("A" is Up).
CliKey cli_ansi_key_from_mnemonic(char letter);
