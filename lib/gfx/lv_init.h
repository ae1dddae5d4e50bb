// Starting the library.
#pragma once

void lv_init(void);
bool lv_is_initialized(void);
