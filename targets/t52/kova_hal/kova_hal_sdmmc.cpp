// Card start and identification: eMMC first, then SD.
#include <cstring>

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova_hal/kova_hal_bus.h"
#include "kova_hal/kova_hal_clock.h"
#include "kova_hal/kova_hal_cortex.h"
#include "kova_hal/kova_hal_resources.h"
#include "kova_hal/kova_hal_sdmmc_i.h"

#define TAG "KovaHalSDMMC"

// State shared by the whole start sequence. The power-on step sets info.type, which parse_csd and
// parse_info need; card_rca addresses the later commands; ext_csd_reg is a cached copy that must
// be read before the eMMC size and power class are used.
SdMmc sdmmc1;

namespace {

// Limits the ready polls by number of commands, not by time: for the operating condition in both
// start paths and for CMD13 after an eMMC switch.
constexpr uint32_t kMaxVoltTrials = 0xFFFF;
constexpr uint32_t kTimeout5sUs = 5'000'000;
constexpr uint32_t kMmcOcrSectorMode = 0xC0FF8000;  // sector access, 2.7 to 3.6 V
constexpr uint32_t kSdOcrArgument = 0xC1100000;     // 3.2 to 3.3 V, high capacity, 1.8 V request
// On eMMC the host assigns the relative address, while an SD card proposes its own.
constexpr uint32_t kMmcRca = 2;

// Set by kova_hal_sdmmc_init_card after the clock source is selected; the dividers are worked out
// from it.
uint32_t g_kernel_clock_hz;
uint32_t g_cid[4];
uint32_t g_csd[4];

// ---- Bit fields of the 128-bit registers (word 0 holds bits 127..96) ----

uint32_t bits(const uint32_t r[4], unsigned high, unsigned low) {
  uint32_t value = 0;
  // The test comes before the decrement, so the last bit handled is `low`, and a `low` of 0 still
  // ends the loop.
  for (unsigned bit = high + 1; bit-- > low;) {
    value = value << 1 | ((r[3 - bit / 32] >> (bit % 32)) & 1);
  }
  return value;
}

// The count is stored low byte first and is put together by bytes. The EXT_CSD must have been read
// before this. The cast keeps a top byte of 0x80 or more out of the sign bit of an int.
uint32_t ext_csd_sec_count() {
  const uint8_t* e = sdmmc1.ext_csd_reg.raw + kExtCsdSecCount;
  return e[0] | e[1] << 8 | e[2] << 16 | static_cast<uint32_t>(e[3]) << 24;
}

// ---- Controller set-up ----

void configure(bool power_save, uint32_t width_bits, uint32_t divider) {
  uint32_t clkcr = host_chip_read(SDMMC1, HostSdmmcClkcr);
  clkcr &=
      ~(kSdmmcClkcrClkDivMask | kSdmmcClkcrPwrSav | kSdmmcClkcrWidBusMask | kSdmmcClkcrNegEdge | kSdmmcClkcrHwfcEn);
  clkcr |= (divider & kSdmmcClkcrClkDivMask) | (power_save ? kSdmmcClkcrPwrSav : 0) | width_bits | kSdmmcClkcrHwfcEn;
  host_chip_write(SDMMC1, HostSdmmcClkcr, clkcr);
}

// Gives the width already shifted into its register field; a width other than 4 or 8 becomes 1
// bit.
uint32_t width_bits(unsigned width) {
  return width == 8 ? 2u << kSdmmcClkcrWidBusShift : width == 4 ? 1u << kSdmmcClkcrWidBusShift : 0;
}

// Reads the width back from the controller, so no second copy has to be kept in step.
unsigned controller_width() {
  switch ((host_chip_read(SDMMC1, HostSdmmcClkcr) & kSdmmcClkcrWidBusMask) >> kSdmmcClkcrWidBusShift) {
    case 1: return 4;
    case 2: return 8;
    default: return 1;
  }
}

void low_speed_setup() {
  kova_assert(g_kernel_clock_hz != 0);
  // The card clock is kernel / (2 x divider), so this aims at the 400 kHz used for identification.
  // From 160 MHz the divider is 200.
  uint32_t divider = g_kernel_clock_hz / 800'000;
  // An eMMC attempt may have left these modes on before the SD attempt begins.
  host_chip_clear_bits(SDMMC1, HostSdmmcClkcr, kSdmmcClkcrDdr | kSdmmcClkcrBusSpeed);
  // Power saving stays off because it would stop the clock on an idle bus, and the card needs the
  // clock periods counted below.
  configure(false, width_bits(1), divider);
  host_chip_write(SDMMC1, HostSdmmcPower, kSdmmcPowerOn);
  // 74 card clock periods before the first command.
  uint32_t card_clock = g_kernel_clock_hz / (2 * divider);
  // The factor of one million gives microseconds: 74,000,000 / 400,000 = 185.
  kova_hal_cortex_delay_us(74'000'000 / card_clock);
}

// Prepares the data path for a read of `length` bytes in blocks of
// 2^`block_log2` bytes, started by the next command.
void setup_read(uint32_t length, uint32_t block_log2) {
  // Through the FIFO, never by a DMA left on by a failed transfer, and
  // without a flag that an abandoned transfer raised late.
  host_chip_write(SDMMC1, HostSdmmcIdmactrlr, 0);
  host_chip_write(SDMMC1, HostSdmmcIcr, kSdmmcDataFlags | kSdmmcDabort);
  host_chip_write(SDMMC1, HostSdmmcDtimer, kSdmmcDataTimeoutPeriods);
  // The length must be a whole number of blocks, as with 512 and 2^9, 64 and 2^6, or 8 and 2^3 in
  // the callers.
  host_chip_write(SDMMC1, HostSdmmcDlenr, length);
  host_chip_write(SDMMC1, HostSdmmcDctrl, block_log2 << kSdmmcDctrlBlockSizeShift | kSdmmcDctrlDtDir);
}

// Reads `words` FIFO words, `burst` at a time whenever at least that many
// are waiting (one at a time when `burst` is 1), until the data path ends.
// What is left in the FIFO after its end is drained too, so that a slow
// reader loses nothing. Returns the error of the data path.
uint32_t read_fifo(uint32_t* out, uint32_t words, uint32_t burst) {
  KovaHalCortexTimer timer = kova_hal_cortex_timer_get(kTimeout5sUs);
  uint32_t done = 0;
  // The half-full flag promises eight words in the FIFO, so a `burst` above 1 must not exceed 8.
  const uint32_t ready = burst == 1 ? 0 : kSdmmcRxFifoHf;
  for (;;) {
    uint32_t sta = host_chip_read(SDMMC1, HostSdmmcStar);
    // Also leaves on a normal end with words still in the FIFO; the drain loop below fetches
    // those.
    if (sta & (kSdmmcDcrcFail | kSdmmcDtimeout | kSdmmcRxOverr | kSdmmcDataEnd)) break;
    bool waiting = burst == 1 ? !(sta & kSdmmcRxFifoE) : (sta & ready) != 0;
    if (waiting) {
      // The bound on `done` keeps the read inside `out`, whatever the card sends.
      for (uint32_t i = 0; i < burst && done < words; ++i) out[done++] = host_chip_read(SDMMC1, HostSdmmcFifor);
    }
    if (kova_hal_cortex_timer_is_expired(timer) &&
        !(host_chip_read(SDMMC1, HostSdmmcStar) & (kSdmmcDcrcFail | kSdmmcDtimeout | kSdmmcRxOverr | kSdmmcDataEnd))) {
      // Only when the data path has not ended meanwhile: the thread may
      // have been held between the last look and the timer's check.
      sdmmc_clear_flags();
      return KovaHalSdErrorTimeout;
    }
  }
  // The flags stay set until they are cleared, so a second look still shows why the loop ended.
  // Timeout is reported before CRC failure, and that before overrun.
  uint32_t sta = host_chip_read(SDMMC1, HostSdmmcStar);
  uint32_t error = KovaHalSdErrorNone;
  if (sta & kSdmmcDtimeout) {
    error = KovaHalSdErrorDataTimeout;
  } else if (sta & kSdmmcDcrcFail) {
    error = KovaHalSdErrorDataCrcFail;
  } else if (sta & kSdmmcRxOverr) {
    error = KovaHalSdErrorRxOverrun;
  }
  while (error == KovaHalSdErrorNone && done < words && !(host_chip_read(SDMMC1, HostSdmmcStar) & kSdmmcRxFifoE)) {
    out[done++] = host_chip_read(SDMMC1, HostSdmmcFifor);
  }
  // Cleared on success and on error alike, so that the next command does not see the flags of this
  // transfer.
  sdmmc_clear_flags();
  return error;
}

// ---- Descriptions ----

bool parse_csd() {
  // Decodes g_csd by the card type, which the power-on step must already have set; an unknown type
  // crashes. The fields from bit 75 down to 47 depend on that type, the rest share one layout. The
  // result is true whenever it returns.
  CardCSDInfo& c = sdmmc1.csd;
  const uint32_t* r = g_csd;
  // Starting from zero keeps fields that the chosen layout lacks from holding values of an earlier
  // card.
  c = CardCSDInfo{};
  c.csd_struct = static_cast<uint8_t>(bits(r, 127, 126));
  c.sys_spec_version = static_cast<uint8_t>(bits(r, 125, 122));
  c.reserved1 = static_cast<uint8_t>(bits(r, 121, 120));
  c.taac = static_cast<uint8_t>(bits(r, 119, 112));
  c.nsac = static_cast<uint8_t>(bits(r, 111, 104));
  c.max_bus_clk_frec = static_cast<uint8_t>(bits(r, 103, 96));
  c.card_comd_classes = static_cast<uint16_t>(bits(r, 95, 84));
  c.rd_block_len = static_cast<uint8_t>(bits(r, 83, 80));
  c.part_block_read = static_cast<uint8_t>(bits(r, 79, 79));
  c.wr_block_misalign = static_cast<uint8_t>(bits(r, 78, 78));
  c.rd_block_misalign = static_cast<uint8_t>(bits(r, 77, 77));
  c.dsr_impl = static_cast<uint8_t>(bits(r, 76, 76));
  switch (sdmmc1.info.type) {
    case KovaHalSdTypeSC:
    case KovaHalSdTypeMMCLowCapacity:
      c.reserved2 = static_cast<uint8_t>(bits(r, 75, 74));
      c.device_size = bits(r, 73, 62);
      c.max_rd_current_vdd_min = static_cast<uint8_t>(bits(r, 61, 59));
      c.max_rd_current_vdd_max = static_cast<uint8_t>(bits(r, 58, 56));
      c.max_wr_current_vdd_min = static_cast<uint8_t>(bits(r, 55, 53));
      c.max_wr_current_vdd_max = static_cast<uint8_t>(bits(r, 52, 50));
      c.device_size_mul = static_cast<uint8_t>(bits(r, 49, 47));
      break;
    case KovaHalSdTypeHCXC:
      c.reserved2 = static_cast<uint8_t>(bits(r, 75, 70));
      // Twenty-two bits in units of 512 KiB, less one; parse_info turns them into blocks.
      c.device_size = bits(r, 69, 48);
      break;
    // These devices give their size in the EXT_CSD, so mmc_read_ext_csd has to run before this.
    case KovaHalSdTypeMMCHighCapacity: c.device_size = ext_csd_sec_count(); break;
    default: kova_crash("Unknown SD/MMC type");
  }
  c.erase_gr_size = static_cast<uint8_t>(bits(r, 46, 46));
  c.erase_gr_mul = static_cast<uint8_t>(bits(r, 45, 39));
  c.wr_protect_gr_size = static_cast<uint8_t>(bits(r, 38, 32));
  c.wr_protect_gr_enable = static_cast<uint8_t>(bits(r, 31, 31));
  c.man_defl_ecc = static_cast<uint8_t>(bits(r, 30, 29));
  c.wr_speed_fact = static_cast<uint8_t>(bits(r, 28, 26));
  c.max_wr_block_len = static_cast<uint8_t>(bits(r, 25, 22));
  c.write_block_pa_partial = static_cast<uint8_t>(bits(r, 21, 21));
  c.reserved3 = static_cast<uint8_t>(bits(r, 20, 17));
  c.content_protect_appli = static_cast<uint8_t>(bits(r, 16, 16));
  c.file_format_group = static_cast<uint8_t>(bits(r, 15, 15));
  c.copy_flag = static_cast<uint8_t>(bits(r, 14, 14));
  c.perm_wr_protect = static_cast<uint8_t>(bits(r, 13, 13));
  c.temp_wr_protect = static_cast<uint8_t>(bits(r, 12, 12));
  c.file_format = static_cast<uint8_t>(bits(r, 11, 10));
  c.ecc = static_cast<uint8_t>(bits(r, 9, 8));
  c.csd_crc = static_cast<uint8_t>(bits(r, 7, 1));
  c.reserved4 = 1;
  return true;
}

// The SD CID layout, used for eMMC devices too.
void parse_info() {
  // Works out the capacity in 512-byte blocks from the parsed CSD, then the identity from g_cid.
  // Must follow parse_csd, whose fields it reads.
  KovaHalSdInfo& info = sdmmc1.info;
  const CardCSDInfo& c = sdmmc1.csd;
  uint64_t blocks = 0;
  switch (info.type) {
    case KovaHalSdTypeSC:
    case KovaHalSdTypeMMCLowCapacity:
      // The size in bytes, then divided by 512. A device_size of 3,751, a multiplier of 7 and a
      // block length of 2^9 give 3,752 x 512 = 1,921,024 blocks. The byte count can pass 32 bits,
      // hence the 64-bit start value.
      blocks = (uint64_t{c.device_size} + 1) << (c.device_size_mul + 2) << c.rd_block_len >> 9;
      break;
    // One unit is 512 KiB, or 1,024 blocks: a device_size of 15,159 gives 15,160 x 1,024 =
    // 15,523,840 blocks.
    case KovaHalSdTypeHCXC: blocks = (uint64_t{c.device_size} + 1) * 1024; break;
    case KovaHalSdTypeMMCHighCapacity: blocks = ext_csd_sec_count(); break;
    default: kova_crash("Unknown SD/MMC type");
  }
  // The largest 22-bit device_size gives exactly 2^32 blocks, one more than the field can hold.
  info.logical_block_count = blocks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(blocks);
  info.logical_block_size = 512;
  const uint32_t* r = g_cid;
  info.manufacturer_id = static_cast<uint8_t>(bits(r, 127, 120));
  info.oem_id[0] = static_cast<char>(bits(r, 119, 112));
  info.oem_id[1] = static_cast<char>(bits(r, 111, 104));
  info.oem_id[2] = 0;
  // Character 0 comes from bits 103..96 and character 4 from bits 71..64; the sixth place holds
  // the terminator.
  for (unsigned i = 0; i < 5; ++i) info.product_name[i] = static_cast<char>(bits(r, 103 - 8 * i, 96 - 8 * i));
  info.product_name[5] = 0;
  info.product_revision_major = static_cast<uint8_t>(bits(r, 63, 60));
  info.product_revision_minor = static_cast<uint8_t>(bits(r, 59, 56));
  info.product_serial_number = bits(r, 55, 24);
  // The year is a binary offset, not BCD: 0x19 is 25, so 2025.
  info.manufacturing_year = static_cast<uint16_t>(2000 + bits(r, 19, 12));
  info.manufacturing_month = static_cast<uint8_t>(bits(r, 11, 8));
}

uint32_t block_length_512() {
  uint32_t error = sdmmc_cmd_block_length(512);
  if (error != KovaHalSdErrorNone) {
    sdmmc_clear_flags();
    KOVA_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08x", (unsigned)error);
  }
  return error;
}

// ---- eMMC ----

uint32_t mmc_read_ext_csd() {
  // The data path must be ready before the command, because the card may begin sending soon after
  // its response.
  setup_read(512, 9);
  uint32_t error = sdmmc_cmd_send_ext_csd(sdmmc1.card_rca << 16);
  if (error != KovaHalSdErrorNone) {
    sdmmc_clear_flags();
    return error;
  }
  uint32_t words[128] = {};
  // 128 words are the 512 bytes, taken eight at a time.
  error = read_fifo(words, 128, 8);
  // Copied only after a complete read, so a failed refresh keeps the previous contents.
  if (error == KovaHalSdErrorNone) std::memcpy(sdmmc1.ext_csd_reg.raw, words, sizeof words);
  return error;
}

uint32_t mmc_power_on() {
  uint32_t error = sdmmc_cmd_go_idle_state();
  if (error != KovaHalSdErrorNone) return error;
  uint32_t ocr = 0;
  uint32_t count = 0;
  for (;;) {
    // Allows 65,535 commands before giving up.
    if (count++ == kMaxVoltTrials) return KovaHalSdErrorInvalidVoltRange;
    // An SD card does not answer this command, so it leaves here and kova_hal_sdmmc_init_card goes
    // on to the SD path.
    if (sdmmc_cmd_op_condition(kMmcOcrSectorMode, &ocr) != KovaHalSdErrorNone) return KovaHalSdErrorUnsupportedFeature;
    // Bit 31 is set once the card has finished powering up; until then the question is repeated.
    if (ocr & (1u << 31)) break;
  }
  // Bit 30 next to the ready bit means sector addressing: 0xC0FF8080 is high capacity, 0x80FF8080
  // is low capacity.
  if ((ocr >> 24) == 0xC0) {
    KOVA_LOG_D(TAG, "Found high capacity MMC");
    sdmmc1.info.type = KovaHalSdTypeMMCHighCapacity;
  } else {
    KOVA_LOG_D(TAG, "Found low capacity MMC");
    sdmmc1.info.type = KovaHalSdTypeMMCLowCapacity;
  }
  return KovaHalSdErrorNone;
}

// The order follows the card's states: identification, address, CSD while the card is on standby,
// then selection. The EXT_CSD can be read only after selection, and parsing waits for it because
// the size of a high-capacity device is stored there.
uint32_t mmc_init_card() {
  if (host_chip_read(SDMMC1, HostSdmmcPower) != kSdmmcPowerOn) return KovaHalSdErrorRequestNotApplicable;
  uint32_t error = sdmmc_cmd_send_cid(g_cid);
  if (error != KovaHalSdErrorNone) return error;
  error = sdmmc_cmd_set_rel_addr_mmc(kMmcRca);
  if (error != KovaHalSdErrorNone) return error;
  sdmmc1.card_rca = kMmcRca;
  // Addressed commands carry the relative address in the upper half of the argument: 2 becomes
  // 0x00020000.
  error = sdmmc_cmd_send_csd(sdmmc1.card_rca << 16, g_csd);
  if (error != KovaHalSdErrorNone) return error;
  error = sdmmc_cmd_sel_desel(sdmmc1.card_rca << 16);
  if (error != KovaHalSdErrorNone) return error;
  error = sdmmc_cmd_send_status(sdmmc1.card_rca << 16);
  if (error != KovaHalSdErrorNone) return error;
  error = mmc_read_ext_csd();
  if (error != KovaHalSdErrorNone) return error;
  if (!parse_csd()) return KovaHalSdErrorTimeout;
  parse_info();
  return sdmmc_cmd_send_status(sdmmc1.card_rca << 16);
}

// CMD6 in write-byte mode, then CMD13 until the card is ready again.
uint32_t mmc_switch(uint32_t index, uint32_t value, uint32_t switch_error) {
  // The top byte selects write-byte access, followed by index and value: index 183 with value 1
  // gives 0x03B70100.
  uint32_t error = sdmmc_cmd_switch(0x03000000 | index << 16 | value << 8);
  if (error != KovaHalSdErrorNone) return error;
  for (uint32_t count = 0;; ++count) {
    if (count == kMaxVoltTrials) return KovaHalSdErrorTimeout;
    error = sdmmc_cmd_send_status(sdmmc1.card_rca << 16);
    if (error != KovaHalSdErrorNone) return error;
    uint32_t status = sdmmc_response();
    // Tested before readiness, because a card that refused the switch can also report that it is
    // ready. The caller chooses which error a refusal becomes.
    if (status & kR1SwitchError) return switch_error;
    if (status & kR1ReadyForData) return KovaHalSdErrorNone;
  }
}

// Speed 1 default, 2 high speed, 4 DDR.
uint32_t mmc_power_class(unsigned width, unsigned speed, uint32_t switch_error) {
  // A 1-bit bus keeps the power class it has.
  if (width == 1) return KovaHalSdErrorNone;
  const uint8_t* e = sdmmc1.ext_csd_reg.raw;
  uint8_t table = speed == 4 ? e[kExtCsdPwrClDdr52_195] : speed == 2 ? e[kExtCsdPwrCl52_195] : e[kExtCsdPwrCl26_195];
  // One table byte holds both classes, the high nibble for 8 bits and the low one for 4. A byte of
  // 0x21 gives class 1 at width 4.
  uint32_t wanted = width == 8 ? table >> 4 : table & 0xF;
  if (wanted == (e[kExtCsdPowerClass] & 0xFu)) return KovaHalSdErrorNone;
  uint32_t error = mmc_switch(kExtCsdPowerClass, wanted, switch_error);
  if (error != KovaHalSdErrorNone) return error;
  // Refreshes the cached copy, since the next call compares its wanted class with the one stored
  // there.
  return mmc_read_ext_csd();
}

unsigned controller_speed() {
  uint32_t clkcr = host_chip_read(SDMMC1, HostSdmmcClkcr);
  // DDR is tested first because mmc_ddr_on is reached with the high-speed bit already set. The
  // results are the speed codes that mmc_power_class takes.
  if (clkcr & kSdmmcClkcrDdr) return 4;
  return (clkcr & kSdmmcClkcrBusSpeed) ? 2 : 1;
}

uint32_t mmc_wide_bus_4() {
  // The power class is settled before the wider bus makes use of it.
  uint32_t error = mmc_power_class(4, controller_speed(), KovaHalSdErrorGeneralUnknownErr);
  if (error != KovaHalSdErrorNone) return error;
  error = mmc_switch(kExtCsdBusWidth, 1, KovaHalSdErrorGeneralUnknownErr);
  if (error != KovaHalSdErrorNone) return error;
  // The controller follows once the card has accepted the width; if the switch fails, the
  // controller's width is left as it was.
  host_chip_modify(SDMMC1, HostSdmmcClkcr, kSdmmcClkcrWidBusMask, width_bits(4));
  return KovaHalSdErrorNone;
}

uint32_t mmc_high_speed_on() {
  if (host_chip_read(SDMMC1, HostSdmmcClkcr) & kSdmmcClkcrBusSpeed) return KovaHalSdErrorNone;
  uint32_t error = mmc_power_class(controller_width(), 2, KovaHalSdErrorUnsupportedFeature);
  if (error != KovaHalSdErrorNone) return error;
  error = mmc_switch(kExtCsdHsTiming, 1, KovaHalSdErrorUnsupportedFeature);
  if (error != KovaHalSdErrorNone) return error;
  // Keeps the card clock at or below 52 MHz. For 160 MHz the divider is 1 + 1 = 2, giving 160 / 4
  // = 40 MHz; at 52 MHz or less, 0 passes the clock undivided.
  uint32_t divider = g_kernel_clock_hz > 52'000'000 ? g_kernel_clock_hz / 104'000'000 + 1 : 0;
  // Identification is over, so the clock may now stop while the bus is idle.
  configure(true, width_bits(controller_width()), divider);
  host_chip_set_bits(SDMMC1, HostSdmmcClkcr, kSdmmcClkcrBusSpeed);
  return KovaHalSdErrorNone;
}

uint32_t mmc_ddr_on() {
  if (host_chip_read(SDMMC1, HostSdmmcClkcr) & kSdmmcClkcrDdr) return KovaHalSdErrorNone;
  unsigned width = controller_width();
  uint32_t error = mmc_power_class(width, 4, KovaHalSdErrorUnsupportedFeature);
  if (error != KovaHalSdErrorNone) return error;
  // The bus-width byte also selects the data rate: 5 is 4-bit DDR and 6 is 8-bit DDR.
  error = mmc_switch(kExtCsdBusWidth, width == 8 ? 6 : 5, KovaHalSdErrorUnsupportedFeature);
  if (error != KovaHalSdErrorNone) return error;
  host_chip_set_bits(SDMMC1, HostSdmmcClkcr, kSdmmcClkcrDdr);
  return KovaHalSdErrorNone;
}

uint32_t mmc_config_speed_bus_mode() {
  uint8_t device_type = sdmmc1.ext_csd_reg.raw[kExtCsdDeviceType];
  uint32_t error = KovaHalSdErrorNone;
  // Bit 2 of the device type announces DDR and bit 1 high speed. DDR also needs a bus wider than 1
  // bit. With neither bit set, the bus keeps its current speed.
  if (controller_width() > 1 && (device_type & (1u << 2))) {
    error = mmc_high_speed_on();
    // The controller cannot run DDR on an undivided clock, so with a divider of 0 the card stays
    // at high speed with single data rate.
    if (error == KovaHalSdErrorNone && (host_chip_read(SDMMC1, HostSdmmcClkcr) & kSdmmcClkcrClkDivMask) != 0) {
      error = mmc_ddr_on();
    }
  } else if (device_type & (1u << 1)) {
    error = mmc_high_speed_on();
  }
  if (error != KovaHalSdErrorNone) return error;
  // The switches may leave the card busy; the start must not end before it can take a data
  // command.
  return sdmmc_wait_for_transfer_state(kTimeout5sUs) ? KovaHalSdErrorNone : KovaHalSdErrorTimeout;
}

bool sdmmc_init_mmc() {
  low_speed_setup();
  uint32_t error = mmc_power_on();
  if (error != KovaHalSdErrorNone) {
    KOVA_LOG_E(TAG, "sdmmc_mmc_power_on failed with error 0x%08x", (unsigned)error);
  } else {
    error = mmc_init_card();
    if (error != KovaHalSdErrorNone) {
      KOVA_LOG_E(TAG, "sdmmc_mmc_init_card failed with error 0x%08x", (unsigned)error);
    } else {
      error = block_length_512();
    }
  }
  if (error != KovaHalSdErrorNone) {
    KOVA_LOG_E(TAG, "sdmmc_init_mmc failed");
    return false;
  }
  // Only four data lines are wired, so the bus goes to 4 bits and not 8. It comes before the speed
  // step, which reads the width back from the controller.
  if (mmc_wide_bus_4() != KovaHalSdErrorNone) {
    KOVA_LOG_E(TAG, "sdmmc_mmc_wide_bus_mode failed");
    return false;
  }
  if (mmc_config_speed_bus_mode() != KovaHalSdErrorNone) {
    KOVA_LOG_E(TAG, "sdmmc_mmc_config_speed_bus_mode failed");
    return false;
  }
  return true;
}

// ---- SD ----

uint32_t sd_power_on() {
  uint32_t error = sdmmc_cmd_go_idle_state();
  if (error != KovaHalSdErrorNone) return error;
  // A response timeout alone marks a version 1 card; any other result is taken as version 2.
  if (sdmmc_cmd_send_if_cond() == KovaHalSdErrorCmdRspTimeout) {
    KOVA_LOG_D(TAG, "No response to CMD8, assume SD card v1.x");
    sdmmc1.info.version = KovaHalSdVersion1;
    // The idle command is repeated so that the card starts afresh after the command it did not
    // answer.
    error = sdmmc_cmd_go_idle_state();
    if (error != KovaHalSdErrorNone) return error;
  } else {
    KOVA_LOG_D(TAG, "Response to CMD8, assume SD card v2.x");
    sdmmc1.info.version = KovaHalSdVersion2;
    if (sdmmc_cmd_app_command(0) != KovaHalSdErrorNone) return KovaHalSdErrorUnsupportedFeature;
  }
  uint32_t ocr = 0;
  for (uint32_t count = 0;; ++count) {
    if (count == kMaxVoltTrials) return KovaHalSdErrorInvalidVoltRange;
    // Each application command needs its own prefix, so it is sent again on every pass. The
    // address is 0 because the card has none yet.
    error = sdmmc_cmd_app_command(0);
    if (error != KovaHalSdErrorNone) return error;
    if (sdmmc_cmd_app_op_command(kSdOcrArgument, &ocr) != KovaHalSdErrorNone) {
      return KovaHalSdErrorUnsupportedFeature;
    }
    if (ocr & (1u << 31)) break;
  }
  // Bit 30 counts only once bit 31 is set, so it is read after the loop: 0xC0FF8000 is high
  // capacity, 0x80FF8000 standard.
  sdmmc1.info.type = (ocr & (1u << 30)) ? KovaHalSdTypeHCXC : KovaHalSdTypeSC;
  return KovaHalSdErrorNone;
}

uint32_t sd_init_card() {
  KovaHalCortexTimer timer = kova_hal_cortex_timer_get(kTimeout5sUs);
  if (host_chip_read(SDMMC1, HostSdmmcPower) != kSdmmcPowerOn) return KovaHalSdErrorRequestNotApplicable;
  uint32_t error = sdmmc_cmd_send_cid(g_cid);
  if (error != KovaHalSdErrorNone) return error;
  uint16_t rca = 0;
  // Address 0 is the one that deselects cards, so the card is asked again until it proposes
  // another, for at most five seconds.
  while (rca == 0) {
    if (kova_hal_cortex_timer_is_expired(timer)) return KovaHalSdErrorTimeout;
    error = sdmmc_cmd_set_rel_addr(&rca);
    if (error != KovaHalSdErrorNone) return error;
  }
  sdmmc1.card_rca = rca;
  // The CSD can be read while the card is on standby, so selection comes last.
  error = sdmmc_cmd_send_csd(sdmmc1.card_rca << 16, g_csd);
  if (error != KovaHalSdErrorNone) return error;
  if (!parse_csd()) return KovaHalSdErrorTimeout;
  parse_info();
  return sdmmc_cmd_sel_desel(sdmmc1.card_rca << 16);
}

uint32_t sd_get_card_status() {
  // Looks at the response to the command sent before the call, here the block length set by the
  // caller. Another command put in between would change what is tested.
  if (sdmmc_response() & kR1CardLocked) return KovaHalSdErrorLockUnlockFailed;
  // The status is a single 64-byte block, so the block length changes for this read and goes back
  // to 512 at the end.
  uint32_t error = sdmmc_cmd_block_length(64);
  if (error != KovaHalSdErrorNone) {
    sdmmc_clear_flags();
    KOVA_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08x", (unsigned)error);
    return error;
  }
  error = sdmmc_cmd_app_command(sdmmc1.card_rca << 16);
  if (error != KovaHalSdErrorNone) {
    sdmmc_clear_flags();
    KOVA_LOG_E(TAG, "SDMMC_CmdAppCommand failed with error 0x%08x", (unsigned)error);
    return error;
  }
  setup_read(64, 6);
  error = sdmmc_cmd_status_register();
  if (error != KovaHalSdErrorNone) {
    sdmmc_clear_flags();
    KOVA_LOG_E(TAG, "SDMMC_CmdStatusRegister failed with error 0x%08x", (unsigned)error);
    return error;
  }
  uint32_t words[16] = {};
  error = read_fifo(words, 16, 8);
  if (error != KovaHalSdErrorNone) {
    KOVA_LOG_E(TAG, "sdmmc_send_status_command failed with error 0x%08x", (unsigned)error);
    return error;
  }
  uint8_t b[64];
  std::memcpy(b, words, sizeof b);  // the bytes in the order the card sent them
  CardStatus& s = sdmmc1.status;
  // The top two bits of the first byte: 0x80 gives 2, the code for a 4-bit bus.
  s.data_bus_width = static_cast<uint8_t>(b[0] >> 6);
  s.secured_mode = static_cast<uint8_t>((b[0] >> 5) & 1);
  s.card_type = static_cast<uint16_t>(b[2] << 8 | b[3]);
  s.protected_area_size = static_cast<uint32_t>(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7];
  s.speed_class = b[8];
  s.performance_move = b[9];
  s.allocation_unit_size = static_cast<uint8_t>(b[10] >> 4);
  s.erase_size = static_cast<uint16_t>(b[11] << 8 | b[12]);
  // Six bits of timeout and two of offset share this byte: 0x0B gives timeout 2 and offset 3.
  s.erase_timeout = static_cast<uint8_t>(b[13] >> 2);
  s.erase_offset = static_cast<uint8_t>(b[13] & 3);
  s.uhs_speed_grade = static_cast<uint8_t>(b[14] >> 4);
  s.uhs_allocation_unit_size = static_cast<uint8_t>(b[14] & 0xF);
  s.video_speed_class = b[15];
  // Restores the normal length, and leaves a fresh response for the lock test in
  // sd_wide_bus_enable.
  error = sdmmc_cmd_block_length(512);
  if (error != KovaHalSdErrorNone) {
    sdmmc_clear_flags();
    KOVA_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08x", (unsigned)error);
  }
  return error;
}

uint32_t sd_find_scr(uint32_t scr[2]) {
  // The length stays at 8 afterwards; sdmmc_init_sdcard sets it back to 512.
  uint32_t error = sdmmc_cmd_block_length(8);
  if (error != KovaHalSdErrorNone) return error;
  error = sdmmc_cmd_app_command(sdmmc1.card_rca << 16);
  if (error != KovaHalSdErrorNone) return error;
  setup_read(8, 3);
  error = sdmmc_cmd_send_scr();
  if (error != KovaHalSdErrorNone) return error;
  uint32_t words[2] = {};
  // One word at a time, because two words never make the FIFO half full.
  error = read_fifo(words, 2, 1);
  switch (error) {
    case KovaHalSdErrorNone: break;
    case KovaHalSdErrorTimeout: KOVA_LOG_E(TAG, "SDMMC_ReadFIFO failed with timeout"); return error;
    case KovaHalSdErrorDataTimeout: KOVA_LOG_E(TAG, "SDTIMEOUT"); return error;
    case KovaHalSdErrorDataCrcFail: KOVA_LOG_E(TAG, "SDCRCFAIL"); return error;
    default: KOVA_LOG_E(TAG, "SDRXOVERR"); return error;
  }
  // The SCR arrives most significant byte first.
  scr[0] = __builtin_bswap32(words[1]);
  scr[1] = __builtin_bswap32(words[0]);  // the high word
  return KovaHalSdErrorNone;
}

uint32_t sd_wide_bus_enable() {
  if (sdmmc_response() & kR1CardLocked) {
    KOVA_LOG_E(TAG, "SD Card unlock failed");
    return KovaHalSdErrorLockUnlockFailed;
  }
  uint32_t scr[2] = {};
  uint32_t error = sd_find_scr(scr);
  if (error != KovaHalSdErrorNone) {
    KOVA_LOG_E(TAG, "sdmmc_find_scr failed with error 0x%08x", (unsigned)error);
    return error;
  }
  // Bit 18 of the high word is bit 50 of the SCR, support for a 4-bit bus. It is set in
  // 0x02358043. Without it the card is refused.
  if (!(scr[1] & (1u << 18))) return KovaHalSdErrorRequestNotApplicable;
  error = sdmmc_cmd_app_command(sdmmc1.card_rca << 16);
  if (error != KovaHalSdErrorNone) {
    KOVA_LOG_E(TAG, "SDMMC_CmdAppCommand failed with error 0x%08x", (unsigned)error);
    return error;
  }
  error = sdmmc_cmd_bus_width(2);
  if (error != KovaHalSdErrorNone) {
    KOVA_LOG_E(TAG, "SDMMC_CmdBusWidth failed with error 0x%08x", (unsigned)error);
  }
  return error;
}

uint32_t sd_divider() {
  uint32_t c = g_kernel_clock_hz;
  if (c < 50'000'000) return 0;
  switch (sdmmc1.info.speed) {
    case KovaHalSdSpeedUltraHigh: return 0;
    case KovaHalSdSpeedHigh: return c > 50'000'000 ? c / 100'000'000 : 0;
    default: return c / 50'000'000;
  }
}

bool sdmmc_init_sdcard() {
  low_speed_setup();
  uint32_t error = sd_power_on();
  if (error != KovaHalSdErrorNone) {
    KOVA_LOG_E(TAG, "sdmmc_power_on failed with error 0x%08x", (unsigned)error);
  } else {
    error = sd_init_card();
    if (error != KovaHalSdErrorNone) {
      KOVA_LOG_E(TAG, "sdmmc_init_card failed with error 0x%08x", (unsigned)error);
    } else {
      error = block_length_512();
    }
  }
  if (error != KovaHalSdErrorNone) {
    KOVA_LOG_E(TAG, "sdmmc_init_card failed");
    return false;
  }
  if (sd_get_card_status() != KovaHalSdErrorNone) {
    KOVA_LOG_E(TAG, "sd_mmc_get_card_status failed");
    return false;
  }
  // Uses the status read just above, so this cannot move ahead of it. The speed chosen here is
  // what sd_divider works from.
  if (sdmmc1.info.type == KovaHalSdTypeHCXC) {
    bool uhs = sdmmc1.status.uhs_speed_grade != 0 || sdmmc1.status.uhs_allocation_unit_size != 0;
    sdmmc1.info.speed = uhs ? KovaHalSdSpeedUltraHigh : KovaHalSdSpeedHigh;
  } else {
    sdmmc1.info.speed = KovaHalSdSpeedNormal;
  }
  // The result is kept and judged further down, together with that of the block length.
  error = sd_wide_bus_enable();
  if (error != KovaHalSdErrorNone) {
    KOVA_LOG_E(TAG, "sdmmc_wide_bus_enable failed with error 0x%08x", (unsigned)error);
  }
  // The controller goes to 4 bits and the card's clock whatever the card
  // said; a card left at 1 bit then fails the block length below or the
  // first transfer.
  configure(true, width_bits(4), sd_divider());
  // Needed even when the bus switch went well, as reading the SCR left the length at 8.
  uint32_t length_error = sdmmc_cmd_block_length(512);
  if (error != KovaHalSdErrorNone || length_error != KovaHalSdErrorNone) {
    KOVA_LOG_E(TAG, "sdmmc_config_wide_bus_operation failed");
    return false;
  }
  if (!sdmmc_wait_for_transfer_state(kTimeout5sUs)) {
    KOVA_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed");
    return false;
  }
  return true;
}

}  // namespace

SdCardState sdmmc_get_card_state(void) {
  uint32_t error = sdmmc_cmd_send_status(sdmmc1.card_rca << 16);
  if (error != KovaHalSdErrorNone) {
    KOVA_LOG_E(TAG, "SDMMC_CmdSendStatus failed with error 0x%08x", (unsigned)error);
    KOVA_LOG_E(TAG, "sdmmc_send_status failed with error 0x%08x", (unsigned)error);
    return SdCardStateError;
  }
  // Bits 12..9 of the status hold the state: 0x00000900 gives 4, the transfer state.
  return static_cast<SdCardState>((sdmmc_response() >> 9) & 0xF);
}

bool sdmmc_wait_for_transfer_state(uint32_t timeout_us) {
  KovaHalCortexTimer timer = kova_hal_cortex_timer_get(timeout_us);
  // The state is read before the timer, so there is at least one query even with a timeout of 0. A
  // failed query counts as not ready and is tried again until time runs out.
  while (sdmmc_get_card_state() != SdCardStateTransfer) {
    if (kova_hal_cortex_timer_is_expired(timer)) {
      KOVA_LOG_E(TAG, "sdmmc_get_card_state failed");
      return false;
    }
  }
  return true;
}

bool kova_hal_sdmmc_init_card(void) {
  // Cleared first, so the card counts as absent for the whole restart and after a failure.
  sdmmc1.card_alive = false;
  const GpioPin* pins[] = {&gpio_sd_card_d0, &gpio_sd_card_d1, &gpio_sd_card_d2,
                           &gpio_sd_card_d3, &gpio_sd_card_ck, &gpio_sd_card_cmd};
  for (const GpioPin* pin : pins) {
    kova_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn12SDMMC1);
  }
  host_chip_set_bits(&host_chip_rcc, HostRccCcipr2, kRccCcipr2SdmmcSel);
  kova_hal_bus_enable(KovaHalBusSDMMC1);  // an AHB peripheral: a second start may enable it again
  // The card's supply is not switched by this system: give it time to settle.
  kova_delay_ms(135);
  // Read after the clock source is selected, since the dividers depend on the clock really in use.
  g_kernel_clock_hz = kova_hal_clock_get_freq(KovaHalClockHwSdMmc12);

  sdmmc1.info = KovaHalSdInfo{};
  bool ok = sdmmc_init_mmc();
  if (!ok) {
    KOVA_LOG_E(TAG, "MMC init failed, trying SD card");
    // Drops the type and sizes that the eMMC attempt may have left, so the SD path starts from an
    // empty description.
    sdmmc1.info = KovaHalSdInfo{};
    ok = sdmmc_init_sdcard();
    if (!ok) KOVA_LOG_E(TAG, "SD card init failed");
  }
  sdmmc1.card_alive = ok;
  return ok;
}

// Hands out a copy of the description from the last start, whether or not that start succeeded;
// kova_hal_sd_alive tells which. A null pointer crashes.
bool kova_hal_sdmmc_get_card_info(KovaHalSdInfo* info) {
  kova_check(info != nullptr);
  *info = sdmmc1.info;
  return true;
}

bool kova_hal_sd_alive(void) { return sdmmc1.card_alive; }
