// What a console over the network may run.
//
// Only the owner at the device changes what steers trust or what cannot be
// undone. Every command states its rule where it is registered: one verdict
// for the whole command, or verdicts for its first words (its sub-commands)
// and one for the rest. The shell asks the rule once, before it runs a
// command line, when its pipe serves a peer on the network
// (pipe_is_remote); the local consoles (standard input, the serial port)
// run everything as they always did.
//
// A command registered without a rule is refused to a remote console, so a
// new command is closed to the network until its row says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
  CliRemoteVerdictRefused = 0,  // zero: what nobody stated stays refused
  CliRemoteVerdictAllowed = 1,
  // Allowed: the command itself keeps the trust list's paths from the peer.
  CliRemoteVerdictPathsChecked = 2,
} CliRemoteVerdictKind;

typedef struct {
  CliRemoteVerdictKind kind;
  const char* reason;  // refused only: what is refused and why
} CliRemoteVerdict;

typedef struct {
  const char* word;  // a first word of the argument text
  CliRemoteVerdict verdict;
} CliRemoteWord;

typedef struct {
  const CliRemoteWord* words;
  size_t word_count;
  CliRemoteVerdict rest;  // the whole command's when it has no words
} CliRemoteRule;

constexpr CliRemoteVerdict cli_remote_allowed() { return {CliRemoteVerdictAllowed, nullptr}; }
constexpr CliRemoteVerdict cli_remote_paths_checked() { return {CliRemoteVerdictPathsChecked, nullptr}; }
constexpr CliRemoteVerdict cli_remote_refused(const char* reason) { return {CliRemoteVerdictRefused, reason}; }

// One verdict for the whole command.
constexpr CliRemoteRule cli_remote_rule(CliRemoteVerdict whole) { return {nullptr, 0, whole}; }
// Verdicts by first word, `rest` for any other word or none.
template <size_t N>
constexpr CliRemoteRule cli_remote_rule(const CliRemoteWord (&words)[N], CliRemoteVerdict rest) {
  return {words, N, rest};
}

// A rule as a row holds it: it has no default, so a row cannot leave it out.
class CliRemote {
 public:
  constexpr CliRemote(const CliRemoteRule& rule) : rule_(&rule) {}  // NOLINT: rows write the rule alone
  constexpr const CliRemoteRule* rule() const { return rule_; }

 private:
  const CliRemoteRule* rule_;
};

// The verdict for a command line's argument text. The first word is read
// loosely (leading blanks skipped, a quoted word unquoted, letter case
// ignored), so no spelling a command might still accept slips past its
// entry. A null rule is a command that stated none: refused.
CliRemoteVerdict cli_remote_verdict(const CliRemoteRule* rule, const char* args);

// The reason a refused verdict carries, or the one for a command that stated
// no rule.
const char* cli_remote_reason(CliRemoteVerdict verdict);
