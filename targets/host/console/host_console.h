// The simulator's stand-in for one console connection: its own standard
// input and output, as the TCP console will be for a network connection.
//
// How it works. The model keeps two byte buffers. A host reader thread
// fills the input buffer from the input file and raises the console's
// interrupt; it starts when the firmware first installs the vector, so a
// reset before that (a new chip's first boot) leaves the input unread for
// the next boot; a host writer thread writes the output buffer to the output
// file. Neither touches firmware state. The firmware reaches the model only
// through the host build's firmware-side module hal_host
// (targets/host/board/firmware), whose calls below are marked "firmware
// side" and never block: the module installs the vector that the interrupt
// runs (taken once when the connection is up and again whenever input
// arrives or ends), and the console's thread beside it (cli_stdio) moves
// bytes between the model and a shell's pipe.
//
// Input that is not a terminal is a script (console/host_input_script.h):
// its lines reach the model at device times the script fixes ("@MS " before
// a line) with their line ends as they were (LF, CR or CR LF, each of which
// ends a shell's line as a terminal's Enter does; a payload keeps them), and
// a last line without one is ended with an LF. Its end hangs the connection up once every
// byte has been read, as a peer closing a socket does. When the end of the
// connection ends the run, that hang-up is final: a command still running
// then is stopped as the user would stop it.
//
// Output is written whole lines at a time, each line in one write, so that
// the log on the same terminal never splits it; a last partial line (a
// prompt, the echo of a key) goes out once no more output has come for a
// moment.
//
// A terminal as input is put into raw mode (keys reach the shell one by one,
// without echo or signals) and restored when the firmware closes the
// connection; the supervisor saves and restores it around each boot too, so
// a crash never leaves the terminal raw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

using HostConsoleVector = void (*)(void* context);
using HostConsoleClosed = void (*)();

// Host side. Before the firmware starts: `input_fd` and `output_fd` may be
// -1 (tests feed and take the bytes themselves). `closed`, if given, runs on
// the writer thread once the firmware closed the connection and its output
// is written; it ends the run, so the end of the input is then final.
void host_console_open(int input_fd, int output_fd, HostConsoleClosed closed);
// Host side: bytes as if read from the input (the reader thread uses it).
void host_console_feed(const void* data, size_t size);
// Host side: the input has ended (the reader thread's end of file).
void host_console_feed_end();
// Host side: writes out at once what waits for the output, a partial line
// too (at the end of a run).
void host_console_flush();
// Host side, for output_fd -1: everything written since the last call.
std::string host_console_take_output();
// Host side: the connection was closed by the firmware.
bool host_console_is_closed();
// Host side: the device time at which the firmware closed it (with a
// `closed` callback, device time stands there until the callback returns).
uint64_t host_console_closed_at_ns();

// For the supervisor process: keeps the terminal's settings of standard
// input, and puts them back (only while this process owns the terminal).
void host_console_terminal_save();
void host_console_terminal_restore();
// Whether `fd` is a terminal whose foreground is this process's group: a
// run in the background of a shell (`&`) must not change, read or draw on
// a terminal it does not own (the shell would stop it for that).
bool host_console_terminal_owned(int fd);

// Firmware side: whether a connection was opened in this run.
bool host_console_present();
// Firmware side: the handler of the console's interrupt; raised at once if
// the connection is up.
void host_console_set_vector(HostConsoleVector vector, void* context);
// Firmware side: takes up to `capacity` input bytes; the number taken.
size_t host_console_read(void* data, size_t capacity);
size_t host_console_input_available();
// Firmware side: the input ended and every byte of it has been read.
bool host_console_hung_up();
// Firmware side: once hung up, nothing waits for more than what ends the
// session (a `closed` callback was given).
bool host_console_hang_up_is_final();
// Firmware side: queues bytes for the output.
void host_console_write(const void* data, size_t size);
// Firmware side: the connection is over (the terminal goes back to normal).
void host_console_close();
