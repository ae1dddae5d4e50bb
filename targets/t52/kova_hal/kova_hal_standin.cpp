// The hardware modules still to come (USB and SAI audio): they do nothing
// yet.
#include "kova_hal/kova_hal_standin.h"

void kova_hal_usb_init(void) {}
void kova_hal_sai_init(void) {}
