// The GUI test: a variable item list on the front display with a row of
// every kind (selectors, number boxes, a minutes box, a switch), each change
// logged under "GuiTest"; Short Back ends it (while a row is edited it only
// leaves editing).
#pragma once

#include <cstdint>

// The thread body (row "Gui Test" of the debug application table).
int32_t gui_test_app(void* args);
