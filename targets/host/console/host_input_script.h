// Input scripts for the simulator's models: a file or pipe of lines, each
// handed to its model at a device time that the script fixes, so that a run
// fed the same script is the same run.
//
// How it works. The reader runs on the caller's host thread and is a kernel
// input source. A line may begin with "@MS " to be delivered at device time
// MS of the run (milliseconds from its start, over its boots: in a boot
// that started at run time B, at boot time MS - B); a line without a time
// follows the line before it, and times never go back. The first lines
// without a time come half a millisecond after the script's start: the
// device time its boot opened it, or the run's start for a file read anew
// at each boot (whose lines of earlier boots are passed over). So an
// untimed line's device time never depends on when the host read it. A line ends with LF, CR or CR LF. Each line
// becomes a timed entry in the kernel's clock queue, run outside any task (the model's handler may raise interrupts).
// In virtual time the clock is held while the input has unread data: from the start until the first data or the end
// arrives (for a file: until its end), and again whenever data waits to be read; so no device time passes between lines
// that were there to be read together. A line is handed over in pieces when it is longer than 64 KiB or when a read
// ends inside it, each piece with the line's time.
#pragma once

#include <cstdint>
#include <string_view>

struct HostScriptSink {
  // At the line's device time: `text` without its time and line feed (a CR
  // that ended it stays), or a piece of a longer line (`line_end` false).
  void (*line)(void* context, std::string_view text, bool line_end);
  // After the last line: the input has ended.
  void (*end)(void* context);
  void* context;
  // The LF of a CR LF, at its line's time (its line went at the CR); null:
  // dropped. For a model that wants the bytes as they were sent.
  void (*lf_after_cr)(void* context);
};

// Opens the input source before the firmware runs, so that no device time
// passes before the script is read. `wait_for_first`: hold the clock from
// now until the first data (a named pipe kept open for writers that may
// never come sets it false).
class HostScript;
HostScript* host_script_open(const char* name, bool wait_for_first, HostScriptSink sink);
// Before the read: the file is read from its start at every boot of the
// run, so its times begin at the run's start, and lines whose times fell in
// earlier boots are not delivered again.
void host_script_replay(HostScript* script);
// Before a boot opens its scripts: the run's device time at the boot's
// start (the device time of the boots before it; 0 for the first).
void host_script_set_boot_start(uint64_t run_ns);
// On the caller's thread, before host_script_read: reads what `fd` holds
// now, without waiting for more (a file: all of it). A caller in the
// firmware, or before it runs, so has the lines there before device time
// can pass the first one's: the same input gives the same run.
void host_script_read_waiting(HostScript* script, int fd);
// On the reader's host thread: reads `fd` to its end (blocking), closes it
// and the source, and frees `script`.
void host_script_read(HostScript* script, int fd);

// The latest time a line may fix: the clock counts nanoseconds in 64 bits.
inline constexpr uint64_t kHostScriptMaxMs = UINT64_MAX / 1'000'000;

// Splits "@MS rest" into the time and the rest; false (nothing changed) for
// a line without a time (a time past kHostScriptMaxMs is none).
bool host_script_time(std::string_view* line, uint64_t* at_ms);
