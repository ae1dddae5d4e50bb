// The console on the simulator's standard input and output: one shell on
// the system registry "cli", joined by a pipe to the host's console
// connection (hal_host/hal_host.h), as the TCP console joins a shell to each
// network connection. The board's start code attaches it as a start hook of
// the loader; a run without the console has no connection and the hook does
// nothing.
//
// How it works. The start hook starts the service thread "CliStdio", which
// runs one session: a shell with its greeting, and an event loop that moves
// input from the connection into the pipe (never more than the pipe has
// room for, so it never waits on the shell) and the shell's output into the
// connection. The connection's interrupt only gives a semaphore the loop
// waits on. When the other end stops sending for good, the loop ends its
// sending into the pipe after the last byte, so that everything sent before
// runs first and then whatever reads the pipe ends: the shell as on Ctrl+D,
// and before it the co-processor's console, a nested shell or a command that
// runs until Ctrl+C. An end that is not final (the run goes on) only gives
// the shell Ctrl+D after the last byte. The session
// ends with the shell ("exit", Ctrl+D); the connection is then closed and
// the thread stays idle.
#pragma once

// Before the firmware starts: adds the start hook below.
void cli_stdio_attach(void);

// Start hook: the console service, when the host has a console connection.
void cli_stdio_on_system_start(void);
