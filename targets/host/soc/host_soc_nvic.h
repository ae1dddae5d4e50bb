// The simulated chip's interrupt controller, vector table and faults.
//
// How it works. The firmware's vector table (one handler per exception
// number, 16 + interrupt number for the chip's interrupts) is named by a
// write of its address to the SCB's vector table offset register. A
// peripheral model drives its interrupt line; a line that is asserted and
// enabled in the controller is handed to the kernel as pending
// (kernel_interrupt_pend with the exception number and the line's 4-bit
// priority, 0 most urgent), and the kernel runs the vector in interrupt
// context at its next interrupt point. Priorities 5 and above are masked by
// the kernel's critical sections and stay pending meanwhile. Lines are level
// signals: when a handler returns with its line still asserted (data left
// unread), the interrupt is taken again.
#pragma once

#include <cstddef>
#include <cstdint>

using HostVector = void (*)(void);
// Exceptions 0..15, then the chip's 132 interrupts.
constexpr size_t kHostVectorCount = 16 + 132;
constexpr int16_t kHostIrqCount = 132;

// Interrupt numbers the models raise (the chip's numbering).
constexpr int16_t kHostIrqTamp = 4;
constexpr int16_t kHostIrqRcc = 9;
constexpr int16_t kHostIrqExti0 = 11;  // EXTI0 .. EXTI15: 11 .. 26
constexpr int16_t kHostIrqFpu = 95;
// System exceptions, as negative interrupt numbers (exception - 16).
constexpr int16_t kHostIrqMemManage = -12;
constexpr int16_t kHostIrqBusFault = -11;
constexpr int16_t kHostIrqUsageFault = -10;
constexpr int16_t kHostIrqPendSV = -2;
constexpr int16_t kHostIrqSysTick = -1;

// NVIC, as the core's own interface offers it. Negative numbers name the
// system exceptions, whose priority alone may be set.
void host_chip_nvic_enable(int16_t irqn);
void host_chip_nvic_disable(int16_t irqn);
bool host_chip_nvic_is_enabled(int16_t irqn);
void host_chip_nvic_set_pending(int16_t irqn);
void host_chip_nvic_clear_pending(int16_t irqn);
bool host_chip_nvic_is_pending(int16_t irqn);
void host_chip_nvic_set_priority(int16_t irqn, uint8_t priority);  // 4 bits
uint8_t host_chip_nvic_get_priority(int16_t irqn);

// For models: the level of an interrupt line.
void host_chip_irq_set_line(int16_t irqn, bool asserted);
// For models: a one-shot event that sets the interrupt pending.
void host_chip_irq_pulse(int16_t irqn);

// Faults the core would raise, for tests and models: sets the fault status
// bits (kCfsr*, including MMARVALID or BFARVALID with `address`) and takes
// the fault's handler, or HardFault when that fault is not enabled in SHCSR.
enum HostFault : uint8_t { HostFaultMemManage, HostFaultBus, HostFaultUsage };
void host_chip_fault_raise(HostFault fault, uint32_t cfsr_bits, uint32_t address);

// A crystal stops. With its clock security on, HSE's failure raises NMI
// (the system clock falls back to HSI16) and LSE's the TAMP interrupt.
// HSE failing without clock security stops the core: the run ends.
enum HostOscillator : uint8_t { HostOscillatorHse, HostOscillatorLse };
void host_chip_clock_fail(HostOscillator oscillator);
// The core clock now, from the clock tree as configured.
uint32_t host_chip_core_clock_hz();
// A debugger connects or leaves (DHCSR C_DEBUGEN).
void host_chip_set_debugger_attached(bool attached);
