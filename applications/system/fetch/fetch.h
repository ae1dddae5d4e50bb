// The console command "fetch <url> [path]": prints a resource, or saves it
// to a file under /ext or /bkp with a progress bar. A download that fails
// leaves no file and ends with an error line.
#pragma once

#include "containers/pipe.h"
#include "kova/core/string.h"

// The command's body (a row of the console's command table).
void fetch_command(PipeSide* pipe, KovaString* args, void* context);
// Fetches `url` ("http://" is put in front of an address without "://");
// `args` is the rest of the line: the path to save to, or empty to print
// the response. True only when a file was saved whole.
bool fetch_url(PipeSide* pipe, const char* url, KovaString* args, void* context);
// The same without a console (printing goes to the calling thread's
// standard output): saves `url` to `path`; true when the file is whole.
bool fetch_download_file(const char* url, const char* path);
