#include "soc/host_soc_backup.h"

#include <time.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "host_chip_files.h"
#include "host_chip_model.h"
#include "host_chip_reset.h"
#include "kernel/kernel_controller.h"

namespace host_chip_detail {
namespace {

constexpr char kMagic[8] = {'T', 'V', 'B', 'K', 'U', 'P', '0', '1'};
constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint64_t kCenturyDays = 36525;  // 2000-01-01 .. 2099-12-31
// The host time of a fresh domain in virtual time: 2025-01-01 00:00:00 UTC.
constexpr uint64_t kVirtualEpochNs = 1'735'689'600ull * kNsPerSecond;
// The calendar's day 0, 2000-01-01 00:00:00 UTC, in host time.
constexpr uint64_t kCalendarEpochNs = 946'684'800ull * kNsPerSecond;
constexpr uint32_t kBdcrBackupBits = kRccBdcrLseOn | 3u << kRccBdcrLseDrvShift | kRccBdcrLseCssOn | kRccBdcrLseCssD |
                                     kRccBdcrLseSysEn | kRccBdcrRtcSelMask | kRccBdcrRtcEn;
constexpr uint32_t kPrerReset = 0x007F00FF;

// The layout of backup.bin.
struct Domain {
  char magic[8];
  uint32_t bdcr;  // backup-domain bits of RCC BDCR
  uint32_t tamp[HostTampRegCount];
  uint32_t rtc_cr;
  uint32_t rtc_prer;
  uint32_t rtc_privcfgr;
  uint32_t rtc_seccfgr;
  uint32_t rtc_inits;  // the calendar was initialised
  uint32_t weekday;    // 1..7 on calendar day 0
  // The calendar, in ns since 2000-01-01 00:00:00: `calendar_ns` at host
  // time `host_ns`, running on from there while clocked.
  uint64_t calendar_ns;
  uint64_t host_ns;
  uint64_t last_host_ns;  // the host time when the domain was last seen
  uint8_t sram[kHostBackupSramSize];
};

struct Rtc {
  StateFile file;
  Domain* domain;
  uint64_t virtual_base_ns;  // virtual time: host time at kernel clock 0
  bool unlocked;
  uint8_t key_step;
  bool init_mode;
  uint32_t init_tr;
  uint32_t init_dr;
  bool shadow_locked;  // TR was read: DR shows the same second
  uint64_t shadow_ns;
  uint64_t rsf_at;
};
Rtc g_rtc;

Domain& domain() {
  if (g_rtc.domain == nullptr) backup_reset(nullptr);
  return *g_rtc.domain;
}

uint64_t computer_time_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t host_time_ns() {
  if (kernel_clock_is_virtual()) {
    return g_rtc.virtual_base_ns + now_ns();
  }
  return computer_time_ns();
}

uint32_t bdcr() { return reg_read(&host_chip_rcc, HostRccBdcr); }

bool clocked_by_lse() {
  uint32_t b = bdcr();
  return (b & kRccBdcrRtcEn) && ((b & kRccBdcrRtcSelMask) >> kRccBdcrRtcSelShift) == 1 && (b & kRccBdcrLseRdy);
}

// The prescalers divide 32,768 Hz down to the calendar's 1 Hz.
uint64_t calendar_rate_num() { return 32768; }
uint64_t calendar_rate_den() {
  uint32_t prer = domain().rtc_prer;
  return uint64_t{((prer >> kRtcPrerPredivAShift) & 0x7F) + 1} * ((prer & kRtcPrerPredivSMask) + 1);
}

// Moves the stored calendar to now, at the current clocking and rate.
void catch_up() {
  Domain& d = domain();
  uint64_t host = host_time_ns();
  if (clocked_by_lse() && !g_rtc.init_mode && host > d.host_ns) {
    // In 128 bits: a week away times 32,768 overflows 64.
    const unsigned __int128 ticks = static_cast<unsigned __int128>(host - d.host_ns) * calendar_rate_num();
    d.calendar_ns += static_cast<uint64_t>(ticks / calendar_rate_den() % (kCenturyDays * 86400 * kNsPerSecond));
    d.calendar_ns %= kCenturyDays * 86400 * kNsPerSecond;
  }
  d.host_ns = host;
  d.last_host_ns = host;
}

uint32_t bcd(uint32_t value) { return (value / 10) << 4 | (value % 10); }
uint32_t from_bcd(uint32_t value) { return (value >> 4) * 10 + (value & 0xF); }

bool leap(uint32_t year) { return year % 4 == 0; }  // 2000..2099
uint32_t month_days(uint32_t year, uint32_t month) {
  static constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

void registers_at(uint64_t calendar_ns, uint32_t* tr, uint32_t* dr) {
  uint64_t seconds = calendar_ns / kNsPerSecond;
  uint32_t days = static_cast<uint32_t>(seconds / 86400);
  uint32_t second_of_day = static_cast<uint32_t>(seconds % 86400);
  uint32_t weekday = (days + domain().weekday - 1) % 7 + 1;
  uint32_t year = 2000;
  while (days >= (leap(year) ? 366u : 365u)) days -= leap(year++) ? 366 : 365;
  uint32_t month = 1;
  while (days >= month_days(year, month)) days -= month_days(year, month++);
  uint32_t hour = second_of_day / 3600;
  uint32_t pm = 0;
  if (domain().rtc_cr & kRtcCrFmt) {
    pm = hour >= 12 ? kRtcTrPm : 0;
    hour = hour % 12 == 0 ? 12 : hour % 12;
  }
  *tr = pm | bcd(hour) << 16 | bcd(second_of_day / 60 % 60) << 8 | bcd(second_of_day % 60);
  *dr = bcd(year - 2000) << 16 | weekday << kRtcDrWduShift | bcd(month) << 8 | bcd(days + 1);
}

// Starts the calendar at the time and date written in initialisation mode.
void load_calendar(uint32_t tr, uint32_t dr) {
  Domain& d = domain();
  uint32_t year = 2000 + from_bcd(dr >> 16 & 0xFF);
  uint32_t month = from_bcd(dr >> 8 & 0x1F);
  uint32_t day = from_bcd(dr & 0x3F);
  uint32_t weekday = dr >> kRtcDrWduShift & 7;
  uint32_t hour = from_bcd(tr >> 16 & 0x3F);
  if (d.rtc_cr & kRtcCrFmt) hour = hour % 12 + ((tr & kRtcTrPm) ? 12 : 0);
  uint64_t days = 0;
  for (uint32_t y = 2000; y < year; ++y) days += leap(y) ? 366 : 365;
  for (uint32_t m = 1; m < month && m <= 12; ++m) days += month_days(year, m);
  days += day > 0 ? day - 1 : 0;
  uint64_t seconds = days * 86400 + hour * 3600 + from_bcd(tr >> 8 & 0x7F) * 60 + from_bcd(tr & 0x7F);
  d.calendar_ns = seconds * kNsPerSecond % (kCenturyDays * 86400 * kNsPerSecond);
  d.weekday = static_cast<uint32_t>((weekday + 6 - days % 7) % 7 + 1);
  d.rtc_inits = year != 2000 ? 1 : 0;
  d.host_ns = host_time_ns();
}

// The backup-domain reset; the backup SRAM keeps its contents.
void clear_domain() {
  Domain& d = domain();
  std::memset(&d, 0, offsetof(Domain, sram));
  std::memcpy(d.magic, kMagic, sizeof kMagic);
  d.rtc_prer = kPrerReset;
  d.weekday = 1;
  d.host_ns = host_time_ns();
  d.last_host_ns = d.host_ns;
}

// The RTC's APB clock has an enable bit but no reset bit.
bool apb_clocked() { return (reg_read(&host_chip_rcc, HostRccApb3Enr) & (1u << 21)) != 0; }

bool writable() { return (reg_read(&host_chip_pwr, HostPwrDbpr) & kPwrDbprDbp) && apb_clocked(); }

uint32_t rtc_read(void*, uint32_t reg) {
  if (!apb_clocked()) return 0;
  Domain& d = domain();
  catch_up();
  uint32_t tr = 0;
  uint32_t dr = 0;
  switch (reg) {
    case HostRtcTr:
    case HostRtcDr: {
      bool shadow = !(d.rtc_cr & kRtcCrBypShad);
      uint64_t at = d.calendar_ns;
      if (shadow && reg == HostRtcDr && g_rtc.shadow_locked) {
        at = g_rtc.shadow_ns;
        g_rtc.shadow_locked = false;
      } else if (shadow && reg == HostRtcTr) {
        g_rtc.shadow_locked = true;
        g_rtc.shadow_ns = at;
      }
      registers_at(at, &tr, &dr);
      return reg == HostRtcTr ? tr : dr;
    }
    case HostRtcSsr: return static_cast<uint32_t>(d.calendar_ns % kNsPerSecond * 256 / kNsPerSecond);
    case HostRtcIcsr: {
      uint32_t icsr = d.rtc_inits ? kRtcIcsrInits : 0;
      if (g_rtc.init_mode) icsr |= kRtcIcsrInit | (clocked_by_lse() ? kRtcIcsrInitf : 0);
      if (!g_rtc.init_mode && now_ns() >= g_rtc.rsf_at && clocked_by_lse()) icsr |= kRtcIcsrRsf;
      return icsr;
    }
    case HostRtcPrer: return d.rtc_prer;
    case HostRtcCr: return d.rtc_cr;
    case HostRtcPrivcfgr: return d.rtc_privcfgr;
    case HostRtcSeccfgr: return d.rtc_seccfgr;
    default: return 0;
  }
}

void rtc_write(void*, uint32_t reg, uint32_t value) {
  if (!writable()) return;
  Domain& d = domain();
  catch_up();
  if (reg == HostRtcWpr) {
    value &= 0xFF;
    if (value == kRtcWprKey1) {
      g_rtc.key_step = 1;
      g_rtc.unlocked = false;
    } else if (value == kRtcWprKey2 && g_rtc.key_step == 1) {
      g_rtc.unlocked = true;
      g_rtc.key_step = 0;
    } else {
      g_rtc.unlocked = false;
      g_rtc.key_step = 0;
    }
    return;
  }
  if (reg == HostRtcPrivcfgr) {
    d.rtc_privcfgr = value;
    return;
  }
  if (reg == HostRtcSeccfgr) {
    d.rtc_seccfgr = value;
    return;
  }
  // Clearing RSF asks for a new copy into the shadow registers, two RTC
  // clock periods away; it is not write-protected.
  if (reg == HostRtcIcsr && !(value & kRtcIcsrRsf)) g_rtc.rsf_at = now_ns() + 61'000;
  if (!g_rtc.unlocked) return;  // write protection
  switch (reg) {
    case HostRtcIcsr: {
      bool init = (value & kRtcIcsrInit) != 0;
      if (init && !g_rtc.init_mode) {
        g_rtc.init_mode = true;
        registers_at(d.calendar_ns, &g_rtc.init_tr, &g_rtc.init_dr);
      } else if (!init && g_rtc.init_mode) {
        g_rtc.init_mode = false;
        load_calendar(g_rtc.init_tr, g_rtc.init_dr);
        g_rtc.rsf_at = now_ns() + 61'000;
      }
      break;
    }
    case HostRtcTr:
      if (g_rtc.init_mode) g_rtc.init_tr = value & 0x007F7F7F;
      break;
    case HostRtcDr:
      if (g_rtc.init_mode) g_rtc.init_dr = value & 0x00FFFF3F;
      break;
    case HostRtcPrer:
      if (g_rtc.init_mode) d.rtc_prer = value & (0x7Fu << kRtcPrerPredivAShift | kRtcPrerPredivSMask);
      break;
    case HostRtcCr: d.rtc_cr = value; break;
    default: break;
  }
}
constexpr HostPeripheralOps kRtcOps{rtc_read, rtc_write, nullptr};

uint32_t tamp_read(void*, uint32_t reg) { return reg < HostTampRegCount && apb_clocked() ? domain().tamp[reg] : 0; }
void tamp_write(void*, uint32_t reg, uint32_t value) {
  if (reg < HostTampRegCount && writable()) domain().tamp[reg] = value;
}
constexpr HostPeripheralOps kTampOps{tamp_read, tamp_write, nullptr};

// The clock as a factory leaves it that set it to the computer's time, as
// local time in the zone `offset_s` east of UTC.
void set_at_factory(uint32_t marker, int32_t offset_s) {
  Domain& d = domain();
  d.bdcr = kRccBdcrLseOn | 1u << kRccBdcrRtcSelShift | kRccBdcrRtcEn;
  d.tamp[HostTampBkp0r] = marker;
  d.rtc_inits = 1;
  const int64_t local_ns = static_cast<int64_t>(computer_time_ns()) + int64_t{offset_s} * int64_t{kNsPerSecond};
  d.calendar_ns =
      static_cast<uint64_t>(local_ns - static_cast<int64_t>(kCalendarEpochNs)) % (kCenturyDays * 86400 * kNsPerSecond);
  d.weekday = 6;  // 2000-01-01 was a Saturday
}

}  // namespace

void backup_reset(const HostChipConfig* config) {
  state_file_close(&g_rtc.file);
  g_rtc = Rtc{};
  g_rtc.file = state_file_open("backup.bin", sizeof(Domain));
  g_rtc.domain = reinterpret_cast<Domain*>(g_rtc.file.data);
  Domain& d = *g_rtc.domain;
  if (g_rtc.file.fresh || std::memcmp(d.magic, kMagic, sizeof kMagic) != 0) {
    if (!g_rtc.file.fresh) {
      std::fprintf(stderr, "host chip: backup.bin held no backup domain: the domain starts from its reset state\n");
    }
    // A lost backup supply: the whole domain starts from its reset state.
    const bool factory = config != nullptr && config->factory_clock;
    g_rtc.virtual_base_ns = (factory ? computer_time_ns() : kVirtualEpochNs) - now_ns();
    std::memset(d.sram, 0, sizeof d.sram);
    clear_domain();
    if (factory) set_at_factory(config->factory_rtc_marker, config->factory_clock_offset_s);
  } else {
    // Virtual time carries on from where the last run left the domain.
    g_rtc.virtual_base_ns = d.last_host_ns - now_ns();
  }
  if (!kernel_clock_is_virtual()) g_rtc.virtual_base_ns = 0;
}

uint32_t backup_bdcr_at_reset() {
  uint32_t b = domain().bdcr & kBdcrBackupBits;
  return (b & kRccBdcrLseOn) ? b | kRccBdcrLseRdy : b;  // the crystal ran on backup power
}

uint32_t backup_bdcr_write(uint32_t value) {
  Domain& d = domain();
  catch_up();
  if (value & kRccBdcrBdRst) {
    // Held in reset: the domain clears and its bits read zero.
    clear_domain();
    return value & ~kBdcrBackupBits & ~kRccBdcrLseRdy;
  }
  d.bdcr = value & kBdcrBackupBits;
  d.host_ns = host_time_ns();
  return value;
}

}  // namespace host_chip_detail

using namespace host_chip_detail;

HostPeripheral host_chip_rtc{&kRtcOps, nullptr};
HostPeripheral host_chip_tamp{&kTampOps, nullptr};

uint8_t* host_chip_backup_sram() {
  ChipLock lock(chip_mutex());
  return domain().sram;
}

int64_t host_chip_rtc_seconds() {
  ChipLock lock(chip_mutex());
  catch_up();
  return clocked_by_lse() ? static_cast<int64_t>(domain().calendar_ns / kNsPerSecond) : -1;
}
