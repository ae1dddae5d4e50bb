/*
 * Attaches the card setup first, then the console on standard input.
 */
#include "start/host_start.h"

#include "card_setup/card_setup.h"
#include "cli_stdio/cli_stdio.h"

void host_start_add_hooks(void) {
  card_setup_attach();
  cli_stdio_attach();
}
