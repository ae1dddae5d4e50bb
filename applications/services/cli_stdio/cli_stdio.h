// The console on the simulator's standard input and output: one shell on
// the system registry "cli", joined by a pipe to the host's console
// connection (kova_hal_host.h), as the TCP console joins a shell to each
// network connection. On the device there is no such connection and the
// start hook does nothing.
//
// How it works. The start hook starts the service thread "CliStdio", which
// runs one session: a shell with its greeting, and an event loop that moves
// input from the connection into the pipe (never more than the pipe has
// room for, so it never waits on the shell) and the shell's output into the
// connection. The connection's interrupt only gives a semaphore the loop
// waits on. When the other end stops sending, the shell gets Ctrl+D after
// the last byte, so that everything sent before runs first. When that end
// is final and a running command took the Ctrl+D (one that runs until
// Ctrl+C), the command gets Ctrl+C and the shell Ctrl+D again. The session
// ends with the shell ("exit", Ctrl+D); the connection is then closed and
// the thread stays idle.
#pragma once

// Start hook: the console service, when the host has a console connection.
void cli_stdio_on_system_start(void);
