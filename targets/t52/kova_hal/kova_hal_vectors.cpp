/*
 * Builds the exception table at compile time and points the core's vector table register at it. A
 * hardware vector is called without arguments, so each interrupt id and each external line gets
 * its own template instance with the number built in, which passes it to the shared entry
 * function.
 */
#include "kova_hal/kova_hal_vectors.h"

#include <array>
#include <utility>

#include "soc/host_chip.h"

namespace {

template <KovaHalInterruptId Id>
void id_entry() {
  kova_hal_interrupt_vector_entry(Id);
}

template <uint8_t Line>
void exti_entry() {
  kova_hal_gpio_exti_isr(Line);
}

template <size_t... Id>
constexpr void add_id_entries(std::array<HostVector, kHostVectorCount>& table, std::index_sequence<Id...>) {
  // The two GPU2D ids have no interrupt on this chip.
  ((Id != KovaHalInterruptIdGPU2D && Id != KovaHalInterruptIdGPU2DError
        ? (void)(table[16 + kova_hal_interrupt_irqn[Id]] = &id_entry<static_cast<KovaHalInterruptId>(Id)>)
        : (void)0),
   ...);
}

template <size_t... Line>
constexpr void add_exti_entries(std::array<HostVector, kHostVectorCount>& table, std::index_sequence<Line...>) {
  ((table[16 + kHostIrqExti0 + Line] = &exti_entry<static_cast<uint8_t>(Line)>), ...);
}

constexpr std::array<HostVector, kHostVectorCount> kVectors = [] {
  // Slots that nothing below assigns stay null.
  std::array<HostVector, kHostVectorCount> table{};
  // Slots below 16 are the core's own exceptions; device interrupt n sits at 16 + n.
  table[2] = kova_hal_interrupt_nmi_handler;
  table[3] = kova_hal_interrupt_hard_fault_handler;
  table[4] = kova_hal_interrupt_mem_manage_handler;
  table[5] = kova_hal_interrupt_bus_fault_handler;
  table[6] = kova_hal_interrupt_usage_fault_handler;
  table[12] = kova_hal_interrupt_debug_mon_handler;
  table[16 + kHostIrqTamp] = kova_hal_interrupt_tamp_handler;
  table[16 + kHostIrqFpu] = kova_hal_interrupt_fpu_handler;
  add_id_entries(table, std::make_index_sequence<KovaHalInterruptIdMax>{});
  add_exti_entries(table, std::make_index_sequence<16>{});
  return table;
}();

}  // namespace

void kova_hal_vectors_install(void) { host_chip_write_address(&host_chip_scb, HostScbVtor, kVectors.data()); }
