// The console command "tar": `tar c ARCHIVE FOLDER` packs FOLDER's whole
// tree into ARCHIVE, `tar x ARCHIVE FOLDER` unpacks ARCHIVE into FOLDER
// (made with its parents). Both paths lie under "/ext/" or "/bkp/"; each
// run ends with "RET: 0" or "RET: 1".
#pragma once

#include "containers/pipe.h"
#include "kova/core/string.h"

void tar_command(PipeSide* pipe, KovaString* args, void* context);
