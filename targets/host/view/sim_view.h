// The simulator's views of the front matrix and the back panel. They read
// only the board's models (what the matrix and the panel show), never
// firmware memory.
//
// How it works. A clock entry every kSimViewPeriodMs of device time takes
// both displays' images from the models; a display whose image changed
// since the last look is written as a PNG into the snapshot folder, named
// by its display and the device time in milliseconds
// ("front-000250.png", "back-000250.png").
#pragma once

#include <string>

inline constexpr unsigned kSimViewPeriodMs = 10;

// Starts the snapshots into `dir` (made if missing); false with the reason
// in `error` when the folder cannot be made or written.
bool sim_view_snapshot_start(const std::string& dir, std::string* error);

// The terminal view on `fd` (a terminal with true colour): the front matrix
// above the back panel in half-block characters (two pixel rows a line),
// the status lights' colour and state between the two, the key help in
// one line below, and the log scrolling under them. A host
// thread looks at the models at most 30 times a second of host time and
// redraws only what changed.
void sim_view_terminal_start(int fd);
