// The simulator's keyboard for the co-processor: the host's own input
// turned into the key, switch and encoder reports of host_coprocessor.h.
//
// How it works. Each source is a host thread that reads one file and only
// calls the report functions, which hand the work to the model through the
// kernel's clock; the threads never touch the chip or firmware state.
//
// Terminal keys (one byte or escape sequence each): Enter or 'o' Ok click,
// Backspace or 'b' Back click, 's' Start click, 'O', 'B' and 'S' press that
// key and hold it until the same capital again (a terminal sends no key
// release), Up arrow encoder -1, Down arrow encoder +1 (the arrows follow
// the screen), '0'..'4' switch position. A click is a press and, 100 ms
// later on the kernel's clock, its release; it lets go of its key if held.
//
// Input lines (one report a line): "ok|back|start press|release|click",
// "up click", "down click" (the screen's words, as the arrows: encoder -1 /
// +1), "encoder +N|-N" (the firmware's: +1 is its Up key), "switch N" (N
// 0..4), each
// optionally after a device time "@MS " (console/host_input_script.h: a
// file's lines come at the times they fix, so a run fed the same file is
// the same run).
#pragma once

#include <cstddef>
#include <string_view>

// Applies one input line (surrounding blanks ignored); false when it is
// not one of the forms above (nothing is reported).
bool host_coprocessor_keys_line(std::string_view line);

// Decodes terminal bytes into reports; keeps an escape sequence split
// across calls.
struct HostCoprocessorKeyDecoder {
  int state = 0;
  bool held[3] = {};  // by HostCoprocessorButton: pressed by its capital
};
void host_coprocessor_keys_feed(HostCoprocessorKeyDecoder* decoder, const char* bytes, size_t size);

// Reads terminal keys from `fd` in a host thread. A terminal is put into
// raw mode (no line editing, no echo; Ctrl+C still interrupts); the caller
// restores it (the simulator's supervisor does after each boot). A terminal
// this process does not own (a run in the background of a shell) is left
// alone: no keys are read from it.
void host_coprocessor_keys_start_terminal(int fd);
// Reads input lines from the file at `path` in a host thread (call it
// before the firmware starts: its clock is held until the file is read, or
// a named pipe's first line has come): a named pipe is kept open across
// writers; a plain file is read once, its last line
// with or without a line feed. Unknown lines (shown with their non-printable
// bytes escaped) and lines over 4096 bytes are reported on standard error
// and ignored. False if it cannot be opened or is neither a file nor a
// named pipe.
bool host_coprocessor_keys_start_lines(const char* path);
