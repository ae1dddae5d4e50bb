// The console command "update": installs a firmware update from a manifest
// ("update install PATH") or from a bundle on the card ("update install_tar
// PATH"). Downloading a bundle and the radio co-processor's images
// ("install_web", "917", "917_ta", "917_probe") are not in this build: they
// answer as a failed attempt does.
#pragma once

#include "cli/cli_registry.h"

void update_cli_command(PipeSide* pipe, KovaString* args, void* context);
