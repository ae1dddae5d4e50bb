// The records of the SPI bus-and-handle scheme.
#pragma once

#include <cstdint>

#include "kova_hal/kova_hal_gpio.h"
#include "kova_hal/kova_hal_peripheral.h"

typedef struct KovaHalSpiBus KovaHalSpiBus;
typedef struct KovaHalSpiBusHandle KovaHalSpiBusHandle;

typedef enum : uint8_t {
  KovaHalSpiBusEventInit = 0,
  KovaHalSpiBusEventDeinit = 1,
  KovaHalSpiBusEventLock = 2,
  KovaHalSpiBusEventUnlock = 3,
  KovaHalSpiBusEventActivate = 4,
  KovaHalSpiBusEventDeactivate = 5,
} KovaHalSpiBusEvent;
typedef void (*KovaHalSpiBusEventCallback)(KovaHalSpiBus* bus, KovaHalSpiBusEvent event);

typedef enum : uint8_t {
  KovaHalSpiBusHandleEventInit = 0,
  KovaHalSpiBusHandleEventDeinit = 1,
  KovaHalSpiBusHandleEventActivate = 2,
  KovaHalSpiBusHandleEventDeactivate = 3,
} KovaHalSpiBusHandleEvent;
typedef void (*KovaHalSpiBusHandleEventCallback)(KovaHalSpiBusHandle* handle, KovaHalSpiBusHandleEvent event);

// One SPI controller with its mutex.
struct KovaHalSpiBus {
  KovaHalPeripheral* spi;
  KovaHalSpiBusEventCallback callback;
  KovaHalSpiBusHandle* current_handle;
};

// One device on a bus: its pins and its controller preset.
struct KovaHalSpiBusHandle {
  KovaHalSpiBus* bus;
  KovaHalSpiBusHandleEventCallback callback;
  const GpioPin* miso;  // may be null
  const GpioPin* mosi;
  const GpioPin* sck;
  const GpioPin* cs;
};

// A controller preset; each field holds the controller's own field value.
typedef struct {
  uint32_t mode;             // master or slave (CFG2 MASTER)
  uint32_t transfer_dir;     // CFG2 COMM, with the half-duplex direction (CR1 HDDIR)
  uint32_t data_width;       // CFG1 DSIZE
  uint32_t clk_polarity;     // CFG2 CPOL
  uint32_t clk_phase;        // CFG2 CPHA
  uint32_t nss_mode;         // CFG2 SSM (software) or SSOE (hardware)
  uint32_t baud_prescaller;  // CFG1 MBR
  uint32_t bit_order;        // CFG2 LSBFRST
  uint32_t crc_mode;         // CFG1 CRCEN
  uint32_t crc_poly;
} KovaHalSpiBusCfg;

// Preset values: the controller's own bits (the SPI module checks them
// against the chip's register map).
constexpr uint32_t kKovaHalSpiModeMaster = 1u << 22;
constexpr uint32_t kKovaHalSpiModeSlave = 0;
constexpr uint32_t kKovaHalSpiDirFullDuplex = 0;
constexpr uint32_t kKovaHalSpiDirSimplexTx = 1u << 17;
constexpr uint32_t kKovaHalSpiDirSimplexRx = 2u << 17;
constexpr uint32_t kKovaHalSpiDirHalfDuplexRx = 3u << 17;
constexpr uint32_t kKovaHalSpiDirHalfDuplexTx = 3u << 17 | 1u << 11;
constexpr uint32_t kKovaHalSpiDataWidth8 = 7;
constexpr uint32_t kKovaHalSpiPolarityLow = 0;
constexpr uint32_t kKovaHalSpiPolarityHigh = 1u << 25;
constexpr uint32_t kKovaHalSpiPhase1Edge = 0;
constexpr uint32_t kKovaHalSpiPhase2Edge = 1u << 24;
constexpr uint32_t kKovaHalSpiNssSoft = 1u << 26;
constexpr uint32_t kKovaHalSpiNssHardOutput = 1u << 29;
constexpr uint32_t kKovaHalSpiPrescalerDiv2 = 0;
constexpr uint32_t kKovaHalSpiMsbFirst = 0;
constexpr uint32_t kKovaHalSpiLsbFirst = 1u << 23;
constexpr uint32_t kKovaHalSpiCrcOff = 0;
constexpr uint32_t kKovaHalSpiCrcOn = 1u << 22;
