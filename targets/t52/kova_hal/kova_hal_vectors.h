// The vector table: the firmware's handler for each exception number, as
// the device's start-up code lays it out in flash. The handlers belong to
// the modules named; the table only lists them.
#pragma once

#include <cstdint>

#include "kova_hal/kova_hal_interrupt.h"

// Points the core's vector table register at the table (the device's
// start-up code does this before the firmware's main).
void kova_hal_vectors_install(void);

// Interrupt module: the entry of an id's interrupt, and the core's own.
void kova_hal_interrupt_vector_entry(KovaHalInterruptId id);
void kova_hal_interrupt_nmi_handler(void);
void kova_hal_interrupt_hard_fault_handler(void);
void kova_hal_interrupt_mem_manage_handler(void);
void kova_hal_interrupt_bus_fault_handler(void);
void kova_hal_interrupt_usage_fault_handler(void);
void kova_hal_interrupt_debug_mon_handler(void);
void kova_hal_interrupt_tamp_handler(void);
void kova_hal_interrupt_fpu_handler(void);
// GPIO module: external-interrupt line n (EXTI0 .. EXTI15).
void kova_hal_gpio_exti_isr(uint8_t line);
