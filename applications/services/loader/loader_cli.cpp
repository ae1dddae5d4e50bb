// The console command "loader".
#include "cli/args.h"
#include "desktop/desktop.h"
#include "kova/core/record.h"
#include "loader/loader.h"
#include "loader/loader_i.h"

namespace {

void loader_cli_print_usage() {
  printf("Usage:\r\n");
  printf("loader <cmd> <args>\r\n");
  printf("Cmd list:\r\n");
  printf("\topen <Application Name:string>\t - Open application by name\r\n");
  printf("\tkill\t - Kill the current application\r\n");
}

// Changes of application go through the desktop, which fades the screens
// and stops the running one first; false when its queue is full.
bool loader_cli_launch(const char* name, const char* args) {
  // The record is held only while the request is queued; true says that the desktop took it, not
  // that the application has started.
  auto* desktop = static_cast<Desktop*>(kova_record_open(RECORD_DESKTOP));
  const bool queued = desktop_replace_current_app(desktop, name, args);
  kova_record_close(RECORD_DESKTOP);
  return queued;
}

// The name is read off the front of `args` and what remains becomes the launch arguments: `"My
// App" a.txt` opens My App with a.txt. Quotes let a name contain spaces.
void loader_cli_open(Loader* loader, KovaString* args) {
  KovaString* name = kova_string_alloc();
  if (!args_read_probably_quoted_string_and_trim(args, name)) {
    printf("No application provided\r\n");
  } else if (loader_find_application_by_name(loader, kova_string_get_cstr(name)) == nullptr) {
    // The desktop would only show it on the screens, far from this console.
    printf("Application \"%s\" not found\r\n", kova_string_get_cstr(name));
  } else {
    // Trimming first makes a tail of blanks count as empty, so it is passed as null, meaning no
    // arguments.
    kova_string_trim(args, " \n\r\t");
    const char* rest = kova_string_empty(args) ? nullptr : kova_string_get_cstr(args);
    if (!loader_cli_launch(kova_string_get_cstr(name), rest)) {
      printf("Failed to launch %s", kova_string_get_cstr(name));
    }
  }
  kova_string_free(name);
}

// Goes straight to the loader, not through the desktop. Ok means the application accepted the exit
// signal; it may still be closing when the message is printed.
void loader_cli_kill(Loader* loader) {
  switch (loader_stop(loader)) {
    case LoaderStatusOk: printf("App stopped successfully\r\n"); break;
    case LoaderStatusErrorAppNotRunning: printf("No app running\r\n"); break;
    case LoaderStatusErrorInternal: printf("Failed to stop: update app to support signals\r\n"); break;
    default: printf("Failed to stop: unexpected loader status"); break;
  }
}

}  // namespace

// Takes the first word as the subcommand and leaves the rest in `args` for it. Every branch falls
// through to the end, where the word is freed and the record closed.
void loader_cli_command(PipeSide*, KovaString* args, void*) {
  auto* loader = static_cast<Loader*>(kova_record_open(RECORD_LOADER));
  KovaString* command = kova_string_alloc();
  if (!args_read_string_and_trim(args, command)) {
    loader_cli_print_usage();
  } else if (kova_string_equal_str(command, "open")) {
    loader_cli_open(loader, args);
  } else if (kova_string_equal_str(command, "kill")) {
    loader_cli_kill(loader);
  } else {
    loader_cli_print_usage();
  }
  kova_string_free(command);
  kova_record_close(RECORD_LOADER);
}
