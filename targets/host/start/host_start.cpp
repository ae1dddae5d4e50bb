#include "start/host_start.h"

#include "card_setup/card_setup.h"
#include "cli_stdio/cli_stdio.h"
#include "loader/loader.h"

void host_start_add_hooks(void) {
  loader_add_start_hook(card_setup_on_system_start);
  loader_add_start_hook(cli_stdio_on_system_start);
}
