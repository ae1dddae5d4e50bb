// The simulator's stand-in for one console connection: its own standard
// input and output, as the TCP console will be for a network connection.
//
// How it works. The model keeps two byte buffers. A host reader thread
// fills the input buffer from the input file and raises the console's
// interrupt; a host writer thread writes the output buffer to the output
// file. Neither touches firmware state. The firmware reaches the model only
// through the calls marked "firmware side", which never block: its
// interrupt handler (the vector given to host_console_open, taken once when
// the connection comes up and again whenever input arrives) and the task
// that moves bytes between the model and a shell's pipe.
//
// A terminal as input is put into raw mode (keys reach the shell one by one,
// without echo or signals) and restored when the firmware closes the
// connection; the supervisor saves and restores it around each boot too, so
// a crash never leaves the terminal raw.
#pragma once

#include <cstddef>
#include <string>

using HostConsoleVector = void (*)(void);

// Host side. Before the firmware starts: `input_fd` and `output_fd` may be
// -1 (tests feed and take the bytes themselves). The vector is raised once
// the scheduler runs.
void host_console_open(int input_fd, int output_fd, HostConsoleVector vector);
// Host side: bytes as if read from the input (the reader thread uses it).
void host_console_feed(const void* data, size_t size);
// Host side, for output_fd -1: everything written since the last call.
std::string host_console_take_output();
// Host side: the connection was closed by the firmware.
bool host_console_is_closed();

// For the supervisor process: keeps the terminal's settings of standard
// input, and puts them back.
void host_console_terminal_save();
void host_console_terminal_restore();

// Firmware side: takes up to `capacity` input bytes; the number taken.
size_t host_console_read(void* data, size_t capacity);
size_t host_console_input_available();
// Firmware side: queues bytes for the output.
void host_console_write(const void* data, size_t size);
// Firmware side: the connection is over (the terminal goes back to normal).
void host_console_close();
