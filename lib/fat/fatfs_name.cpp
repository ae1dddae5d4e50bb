// Names: UTF-8 and UTF-16, letter case, path segments and their 8.3 forms.
#include "fatfs_internal.h"

namespace fatfs {
namespace {

// Code page 437, bytes 0x80..0xFF.
// clang-format off
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
// clang-format on

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Characters no FAT name may hold.
bool reserved_in_lfn(char32_t c) {
  // The c < 0x80 test must come before strchr, which narrows its argument to a char: U+012A would
  // otherwise be taken for "*" (0x2A).
  return c < 0x20 || c == 0x7F || (c < 0x80 && std::strchr("\"*:<>?|", static_cast<int>(c)));
}

// Characters a long name may hold but an 8.3 name may not.
bool reserved_in_sfn(char16_t c) { return c < 0x80 && std::strchr("+,;=[]", c); }

// Copies chars [from, to) of the name into an 8.3 field of max bytes.
// Returns kNameLoss when something was dropped or replaced.
BYTE sfn_fill(const char16_t* s, UINT from, UINT to, BYTE* field, UINT max) {
  BYTE flags = 0;
  UINT n = 0;
  for (UINT i = from; i < to; i++) {
    char16_t c = s[i];
    if (c == ' ' || c == '.' || (c >= 0xDC00 && c <= 0xDFFF)) {
      flags |= kNameLoss;  // dropped (a low surrogate's pair became one "_")
      continue;
    }
    // Reached only with a character still to place, so a name that fills the field exactly is not
    // marked as a loss.
    if (n == max) return flags | kNameLoss;
    if (c >= 0x80 || reserved_in_sfn(c)) {
      field[n++] = '_';
      flags |= kNameLoss;
    } else {
      field[n++] = static_cast<BYTE>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
  }
  return flags;
}

// Derives the 8.3 form of name->lfn and whether long entries are needed.
void sfn_make(PathName* name) {
  const char16_t* s = name->lfn;
  UINT n = name->len;
  std::memset(name->sfn, ' ', sizeof name->sfn);
  // Leading dots and spaces cannot start an 8.3 name. ".profile" gives start 1, and as the search
  // below stops at start, it finds no dot and the base becomes "PROFILE" with no extension.
  UINT start = 0;
  while (start < n && (s[start] == ' ' || s[start] == '.')) start++;
  BYTE flags = start ? kNameLoss : 0;
  UINT dot = n;
  for (UINT i = n; i > start; i--) {
    if (s[i - 1] == '.') {
      dot = i - 1;
      break;
    }
  }
  // The last dot splits the name. "archive.tar.gz" gives the base "archive.tar", whose inner dot
  // is dropped and which is cut at eight characters, so the result is "ARCHIVET" with "GZ".
  flags |= sfn_fill(s, start, dot, name->sfn, 8);
  if (dot < n) flags |= sfn_fill(s, dot + 1, n, name->sfn + 8, 3);
  if (name->sfn[0] == ' ') {
    name->sfn[0] = '_';
    flags |= kNameLoss;
  }
  // An exact 8.3 name in upper case stands alone; any other gets long entries.
  char16_t shown[13];
  // The 8.3 form is turned back into text and compared with the original. "README.TXT" matches;
  // "Readme.txt" loses nothing but differs in case, so it needs long entries. The length is
  // compared first, which keeps memcmp within the 13 units of shown.
  UINT shown_len = sfn_to_utf16(name->sfn, 0, shown);
  if (flags & kNameLoss || shown_len != n || std::memcmp(shown, s, n * sizeof(char16_t)) != 0) {
    flags |= kNameLfn;
  }
  // Added to the flags, not assigned, because name_parse has already set kNameLast there.
  name->flags |= flags;
}

}  // namespace

// Decodes one code point and moves *s past it; on failure neither *s nor *cp changes. A terminator
// decodes as a valid 0 and is stepped over, so callers must test for the end of the string first.
bool utf8_next(const char** s, char32_t* cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(*s);
  char32_t c = *p++;
  int extra = 0;
  // The smallest value that needs this length; anything below it is an overlong form. The bytes C0
  // 80 decode to 0, under 0x80, and are refused.
  char32_t min = 0;
  if (c >= 0xF8) {
    return false;
  } else if (c >= 0xF0) {
    extra = 3, min = 0x10000, c &= 0x07;
  } else if (c >= 0xE0) {
    extra = 2, min = 0x800, c &= 0x0F;
  } else if (c >= 0xC0) {
    extra = 1, min = 0x80, c &= 0x1F;
  } else if (c >= 0x80) {
    return false;
  }
  for (int i = 0; i < extra; i++) {
    // The terminator is not a continuation byte, so a sequence cut short fails here without
    // reading past the string.
    if ((*p & 0xC0) != 0x80) return false;
    // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    c = c << 6 | (*p++ & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  *cp = c;
  *s = reinterpret_cast<const char*>(p);
  return true;
}

bool utf16_to_utf8(const char16_t* s, UINT len, char* out, UINT size) {
  UINT n = 0;
  for (UINT i = 0; i < len; i++) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < len && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair and consumes its second unit: D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return false;
    }
    BYTE buf[4];
    UINT k = 0;
    if (c < 0x80) {
      buf[k++] = static_cast<BYTE>(c);
    } else if (c < 0x800) {
      buf[k++] = static_cast<BYTE>(0xC0 | c >> 6);
      buf[k++] = static_cast<BYTE>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      buf[k++] = static_cast<BYTE>(0xE0 | c >> 12);
      buf[k++] = static_cast<BYTE>(0x80 | ((c >> 6) & 0x3F));
      buf[k++] = static_cast<BYTE>(0x80 | (c & 0x3F));
    } else {
      buf[k++] = static_cast<BYTE>(0xF0 | c >> 18);
      buf[k++] = static_cast<BYTE>(0x80 | ((c >> 12) & 0x3F));
      buf[k++] = static_cast<BYTE>(0x80 | ((c >> 6) & 0x3F));
      buf[k++] = static_cast<BYTE>(0x80 | (c & 0x3F));
    }
    // Keeps one byte for the terminator. On failure out may hold characters without a terminator,
    // so the caller must discard it, as f_getlabel does by clearing label[0].
    if (n + k + 1 > size) return false;
    std::memcpy(out + n, buf, k);
    n += k;
  }
  if (n + 1 > size) return false;
  out[n] = 0;
  return true;
}

bool name_listable(const char16_t* s, UINT len) {
  // name_parse strips trailing dots and spaces, so a path could never name such an entry. The
  // checks below likewise turn away names that a path cannot spell or UTF-8 cannot express.
  if (len == 0 || s[len - 1] == ' ' || s[len - 1] == '.') return false;
  for (UINT i = 0; i < len; i++) {
    char16_t c = s[i];
    if (reserved_in_lfn(c) || c == '/' || c == '\\') return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= len || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      i++;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

bool sfn_listable(const BYTE* sfn) {
  if (sfn[0] == ' ') return false;
  for (UINT i = 0; i < 11; i++) {
    BYTE b = sfn[i];
    if (i == 0 && b == 0x05) continue;  // stands for a first byte of 0xE5
    // Spaces pass, since they pad both fields; only a leading one is refused above.
    if (b < 0x20 || b == 0x7F || (b < 0x80 && std::strchr("\"*+,./:;<=>?[\\]|", b))) return false;
  }
  return true;
}

char16_t cp437_to_unicode(BYTE c) { return c < 0x80 ? c : kCp437High[c - 0x80]; }

char16_t name_fold(char16_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<char16_t>(c - 0x20);
  // Latin-1 letters sit 0x20 above their capitals, so 0xE9 folds to 0xC9. The division sign 0xF7
  // is left out because it would fold to the multiplication sign 0xD7. Characters beyond these
  // ranges only match themselves.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  return c;
}

bool name_equal(const char16_t* a, UINT alen, const char16_t* b, UINT blen) {
  if (alen != blen) return false;
  for (UINT i = 0; i < alen; i++) {
    if (name_fold(a[i]) != name_fold(b[i])) return false;
  }
  return true;
}

// Takes one segment from *path and moves it to the next, skipping repeated separators. On an error
// *path stays where it was, though name may be partly filled.
FRESULT name_parse(const TCHAR** path, PathName* name) {
  const char* p = *path;
  while (is_separator(*p)) p++;
  name->len = 0;
  name->flags = 0;
  if (!*p) {
    name->flags = kNameRoot | kNameLast;
    *path = p;
    return FR_OK;
  }
  UINT n = 0;
  while (*p && !is_separator(*p)) {
    char32_t c = 0;
    if (!utf8_next(&p, &c) || reserved_in_lfn(c)) return FR_INVALID_NAME;
    UINT units = c >= 0x10000 ? 2 : 1;
    // The limit counts UTF-16 units, so a character above 0xFFFF uses two; lfn needs one more unit
    // for the terminator.
    if (n + units > FF_MAX_LFN) return FR_INVALID_NAME;
    if (units == 2) {
      name->lfn[n++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      name->lfn[n++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      name->lfn[n++] = static_cast<char16_t>(c);
    }
  }
  while (is_separator(*p)) p++;
  *path = p;
  // Trailing dots and spaces are not part of a name; "." and ".." leave nothing.
  while (n > 0 && (name->lfn[n - 1] == ' ' || name->lfn[n - 1] == '.')) n--;
  if (n == 0) return FR_INVALID_NAME;
  name->lfn[n] = 0;
  name->len = n;
  // Trailing separators are already skipped, so in "a/b/" the segment "b" still counts as the
  // last.
  name->flags = *p ? 0 : kNameLast;
  // Must follow the settings above, as it reads lfn and len and adds to flags.
  sfn_make(name);
  return FR_OK;
}

// out needs 13 units: eight, a dot, three and the terminator. In nt_case, bit 0x08 lowers the base
// and 0x10 the extension, so "README.TXT" with 0x08 reads "readme.TXT".
UINT sfn_to_utf16(const BYTE* sfn, BYTE nt_case, char16_t* out) {
  UINT n = 0;
  auto part = [&](UINT from, UINT len, bool lower) {
    UINT end = len;
    while (end > 0 && sfn[from + end - 1] == ' ') end--;
    for (UINT i = 0; i < end; i++) {
      BYTE b = sfn[from + i];
      if (from + i == 0 && b == 0x05) b = kEntryDeleted;  // a real 0xE5 first byte
      char16_t c = cp437_to_unicode(b);
      if (lower && c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c + 0x20);
      out[n++] = c;
    }
    return end;
  };
  part(0, 8, nt_case & 0x08);
  UINT body = n;
  out[n++] = '.';
  // The dot is written before the extension is known; an empty extension moves n back over it.
  if (part(8, 3, nt_case & 0x10) == 0) n = body;
  out[n] = 0;
  return n;
}

BYTE sfn_checksum(const BYTE* sfn) {
  BYTE sum = 0;
  // Rotates the sum right by one bit, then adds the next byte modulo 256: after 'A' the sum is
  // 0x41, which rotates to 0xA0, and adding 'B' gives 0xE2. All 11 bytes count, padding included.
  for (int i = 0; i < 11; i++) sum = static_cast<BYTE>(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
  return sum;
}

}  // namespace fatfs
