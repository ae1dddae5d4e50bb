// What the simulator's host offers a boot beyond the device's own hardware:
// a console connection on the host's standard input and output, and the
// request to set up a new memory card with the files it comes with. Only the
// host build has it, and only the modules beside it (card_setup, cli_stdio)
// call it: no service of the device knows of it.
//
// The console is a byte stream each way with one interrupt, taken when the
// connection is up and whenever input arrives or ends; its callback runs in
// interrupt context. None of the calls block.
#pragma once

#include <cstddef>

typedef void (*HalHostConsoleCallback)(void* context);

bool hal_host_console_present(void);
// Installs the interrupt's callback; it runs once at once if the
// connection is up.
void hal_host_console_set_callback(HalHostConsoleCallback callback, void* context);
// Up to `capacity` bytes of input; the number taken.
size_t hal_host_console_read(void* data, size_t capacity);
size_t hal_host_console_available(void);
// The other end has stopped sending, and every byte it sent has been read.
bool hal_host_console_hung_up(void);
// The hang-up ends the session for good: no one stays to watch a command
// that runs until stopped (the simulator's run ends with the connection).
bool hal_host_console_hang_up_is_final(void);
void hal_host_console_write(const void* data, size_t size);
// Ends the connection.
void hal_host_console_close(void);

// This boot is to set up a new card: partition and format it, then report.
bool hal_host_card_setup_requested(void);
// False when the card keeps its file system and only gets the files.
bool hal_host_card_setup_formats(void);
// The files that the new card comes with, by index from 0 (false past the
// last): the path, cut to fit `path_capacity` with its end, and the size.
bool hal_host_card_file_info(size_t index, char* path, size_t path_capacity, size_t* size);
// Copies up to `capacity` bytes of the file from `offset`; the number copied.
size_t hal_host_card_file_read(size_t index, size_t offset, void* data, size_t capacity);
// Reports the setup's result (`detail`: the error's text); the boot ends.
[[noreturn]] void hal_host_card_setup_done(bool ok, const char* detail);
