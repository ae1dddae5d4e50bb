// The hardware module still to come (SAI audio): it does nothing yet.
#include "kova_hal/kova_hal_standin.h"

void kova_hal_sai_init(void) {}
