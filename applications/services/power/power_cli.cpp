#include "power/power.h"

void power_cli_command(PipeSide*, KovaString*, void*) {}
