// Inside the SD/eMMC host: the card record and the command layer (one call
// per standard command: send it, wait for and check its answer, return an
// error bit set).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova/core/event_flag.h"
#include "kova_hal/kova_hal_sdmmc.h"
#include "soc/host_chip.h"
#include "soc/host_soc_sdmmc.h"

typedef struct {
  uint8_t csd_struct;
  uint8_t sys_spec_version;
  uint8_t reserved1;
  uint8_t taac;
  uint8_t nsac;
  uint8_t max_bus_clk_frec;
  uint16_t card_comd_classes;
  uint8_t rd_block_len;
  uint8_t part_block_read;
  uint8_t wr_block_misalign;
  uint8_t rd_block_misalign;
  uint8_t dsr_impl;
  uint8_t reserved2;
  uint32_t device_size;
  uint8_t max_rd_current_vdd_min;
  uint8_t max_rd_current_vdd_max;
  uint8_t max_wr_current_vdd_min;
  uint8_t max_wr_current_vdd_max;
  uint8_t device_size_mul;
  uint8_t erase_gr_size;
  uint8_t erase_gr_mul;
  uint8_t wr_protect_gr_size;
  uint8_t wr_protect_gr_enable;
  uint8_t man_defl_ecc;
  uint8_t wr_speed_fact;
  uint8_t max_wr_block_len;
  uint8_t write_block_pa_partial;
  uint8_t reserved3;
  uint8_t content_protect_appli;
  uint8_t file_format_group;
  uint8_t copy_flag;
  uint8_t perm_wr_protect;
  uint8_t temp_wr_protect;
  uint8_t file_format;
  uint8_t ecc;
  uint8_t csd_crc;
  uint8_t reserved4;
} CardCSDInfo;

// The eMMC EXT_CSD, 512 bytes in the JEDEC layout.
typedef struct {
  uint8_t raw[512];
} CardExtendedCSDRegister;
constexpr size_t kExtCsdBusWidth = 183;
constexpr size_t kExtCsdHsTiming = 185;
constexpr size_t kExtCsdPowerClass = 187;
constexpr size_t kExtCsdDeviceType = 196;
constexpr size_t kExtCsdPwrCl52_195 = 200;
constexpr size_t kExtCsdPwrCl26_195 = 201;
constexpr size_t kExtCsdSecCount = 212;  // 32-bit, little-endian
constexpr size_t kExtCsdPwrClDdr52_195 = 238;

// From the SD status (ACMD13).
typedef struct {
  uint8_t data_bus_width;
  uint8_t secured_mode;
  uint16_t card_type;
  uint32_t protected_area_size;
  uint8_t speed_class;
  uint8_t performance_move;
  uint8_t allocation_unit_size;
  uint16_t erase_size;
  uint8_t erase_timeout;
  uint8_t erase_offset;
  uint8_t uhs_speed_grade;
  uint8_t uhs_allocation_unit_size;
  uint8_t video_speed_class;
} CardStatus;

typedef struct {
  CardCSDInfo csd;
  CardStatus status;
  KovaHalSdInfo info;
  uint32_t card_rca;
  bool card_alive;
  CardExtendedCSDRegister ext_csd_reg;
} SdMmc;
extern SdMmc sdmmc1;

// The card's current state, from R1 status bits 12..9.
typedef enum : uint8_t {
  SdCardStateReady = 1,
  SdCardStateIdentification = 2,
  SdCardStateStandby = 3,
  SdCardStateTransfer = 4,
  SdCardStateSending = 5,
  SdCardStateReceiving = 6,
  SdCardStateProgramming = 7,
  SdCardStateDisconnected = 8,
  SdCardStateError = 255,
} SdCardState;

#define SDMMC1 (&host_chip_sdmmc1)

// R1 status bits the driver reads.
constexpr uint32_t kR1CardLocked = 1u << 25;
constexpr uint32_t kR1ReadyForData = 1u << 8;
constexpr uint32_t kR1SwitchError = 1u << 7;
// The data-path flags and interrupts.
constexpr uint32_t kSdmmcDataFlags =
    kSdmmcDcrcFail | kSdmmcDtimeout | kSdmmcTxUnderr | kSdmmcRxOverr | kSdmmcDataEnd | kSdmmcDbckEnd;
constexpr uint32_t kSdmmcDataTimeoutPeriods = 5'000'000;

// ---- Command layer (kova_hal_sdmmc_cmd.cpp) ----
uint32_t sdmmc_cmd_go_idle_state(void);                               // CMD0
uint32_t sdmmc_cmd_op_condition(uint32_t argument, uint32_t* ocr);    // CMD1 (eMMC)
uint32_t sdmmc_cmd_send_if_cond(void);                                // CMD8 (SD)
uint32_t sdmmc_cmd_app_command(uint32_t argument);                    // CMD55
uint32_t sdmmc_cmd_app_op_command(uint32_t argument, uint32_t* ocr);  // ACMD41
uint32_t sdmmc_cmd_send_cid(uint32_t cid[4]);                         // CMD2
uint32_t sdmmc_cmd_set_rel_addr(uint16_t* rca);                       // CMD3 (SD: the card publishes it)
uint32_t sdmmc_cmd_set_rel_addr_mmc(uint16_t rca);                    // CMD3 (eMMC: the host assigns it)
uint32_t sdmmc_cmd_send_csd(uint32_t argument, uint32_t csd[4]);      // CMD9
uint32_t sdmmc_cmd_sel_desel(uint32_t argument);                      // CMD7
uint32_t sdmmc_cmd_send_status(uint32_t argument);                    // CMD13
uint32_t sdmmc_cmd_send_ext_csd(uint32_t argument);                   // CMD8 (eMMC), data follows
uint32_t sdmmc_cmd_switch(uint32_t argument);                         // CMD6 (eMMC)
uint32_t sdmmc_cmd_block_length(uint32_t length);                     // CMD16
uint32_t sdmmc_cmd_status_register(void);                             // ACMD13, data follows
uint32_t sdmmc_cmd_send_scr(void);                                    // ACMD51, data follows
uint32_t sdmmc_cmd_bus_width(uint32_t width);                         // ACMD6
uint32_t sdmmc_cmd_read_single_block(uint32_t address);               // CMD17, data follows
uint32_t sdmmc_cmd_read_multi_block(uint32_t address);                // CMD18, data follows
uint32_t sdmmc_cmd_write_single_block(uint32_t address);              // CMD24, data follows
uint32_t sdmmc_cmd_write_multi_block(uint32_t address);               // CMD25, data follows
uint32_t sdmmc_cmd_stop_transfer(void);                               // CMD12 (keeps CMDSTOP as set)
// The first response word of the last command.
uint32_t sdmmc_response(void);
// Clears every static flag of the controller.
void sdmmc_clear_flags(void);

// ---- Shared by the start and the transfers (kova_hal_sdmmc.cpp) ----
SdCardState sdmmc_get_card_state(void);
bool sdmmc_wait_for_transfer_state(uint32_t timeout_us);
