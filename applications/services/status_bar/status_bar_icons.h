// The status bar's own icons, drawn here as text grids and written to a
// card as LVGL image files (1-bit indexed: transparent and one grey).
#pragma once

#include "storage/client/storage.h"

// Writes every icon under STATUS_BAR_IMAGES, making the folders; false when
// one could not be written.
bool status_bar_icons_write(Storage* storage);
