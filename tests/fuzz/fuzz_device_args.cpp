// The argument readers of the console's "date" and "otp program"
// (applications/services/cli_t52): the date reader counts as sscanf counts
// with the command's pattern and keeps the numbers it can; a date it turns
// into a clock setting passes the clock's check; OTP data agrees with a
// model of upper-case hex pairs.
//
// Input: one byte choosing the reader (even: date, odd: OTP data), then the
// text.
#include <cstdint>
#include <cstdio>
#include <string>

#include "cli_t52/cli_t52_args.h"
#include "support/fuzz_fail_plain.h"

namespace {

[[noreturn]] void disagree(const std::string& text, const char* what) {
  std::fprintf(stderr, "text \"%s\"\n", text.c_str());
  fuzz_fail_plain(what);
}

void check_date(const std::string& text) {
  uint32_t fields[kCliDateFieldCount];
  for (uint32_t& field : fields) field = 0xA5A5A5A5u;
  const int count = cli_date_parse(text.c_str(), fields);
  unsigned short want[kCliDateFieldCount] = {};
  const int expected = std::sscanf(text.c_str(), "%hu-%hu-%hu %hu:%hu:%hu %hu", &want[0], &want[1], &want[2], &want[3],
                                   &want[4], &want[5], &want[6]);
  if (count != expected) disagree(text, "date: a count unlike sscanf's");
  for (int i = 0; i < count; i++) {
    if (fields[i] != UINT32_MAX && fields[i] != want[i]) disagree(text, "date: a number unlike sscanf's");
  }
  for (int i = count < 0 ? 0 : count; i < static_cast<int>(kCliDateFieldCount); i++) {
    if (fields[i] != 0xA5A5A5A5u) disagree(text, "date: a field past the count was written");
  }
  if (count != static_cast<int>(kCliDateFieldCount)) return;
  DateTime datetime{};
  if (cli_date_fields_to_datetime(fields, &datetime)) {
    if (!datetime_validate_datetime(&datetime)) disagree(text, "date: a setting the clock refuses");
    const uint32_t got[kCliDateFieldCount] = {datetime.year,   datetime.month,  datetime.day,    datetime.hour,
                                              datetime.minute, datetime.second, datetime.weekday};
    for (size_t i = 0; i < kCliDateFieldCount; i++) {
      if (got[i] != fields[i]) disagree(text, "date: a field that changed on its way to the clock");
    }
  }
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void check_otp(const std::string& text) {
  uint8_t bytes[kCliOtpDataMax + 1];
  bytes[kCliOtpDataMax] = 0x5A;
  size_t size = 0;
  const bool ok = cli_otp_parse_data(text.data(), text.size(), bytes, &size);
  bool want = !text.empty() && text.size() % 2 == 0 && text.size() <= 2 * kCliOtpDataMax;
  for (char c : text) want = want && hex(c) >= 0;
  if (ok != want) disagree(text, "otp: accepted unlike the rules");
  if (bytes[kCliOtpDataMax] != 0x5A) disagree(text, "otp: written past 128 bytes");
  if (!ok) return;
  if (size != text.size() / 2) disagree(text, "otp: wrong size");
  for (size_t i = 0; i < size; i++) {
    if (bytes[i] != (hex(text[2 * i]) << 4 | hex(text[2 * i + 1]))) disagree(text, "otp: wrong byte");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    text = text.c_str();  // the console's argument is a C string
    check_date(text);
  } else {
    check_otp(text);
  }
  return 0;
}
