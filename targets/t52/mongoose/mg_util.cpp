// Strings, buffers, formatting, URLs and JSON getters.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mg_private.h"

// A view, not a copy: the text must outlive the result. Null gives a null pointer with length 0.
struct mg_str mg_str(const char* s) {
  return mg_str_n(s, s == nullptr ? 0 : strlen(s));
}

struct mg_str mg_str_n(const char* s, size_t n) {
  struct mg_str r;
  r.buf = s;
  r.len = n;
  return r;
}

// Bytes of the common part decide first, then the length: "ab" sorts before "abc". The test of n
// keeps the null pointer of an empty string away from memcmp.
int mg_strcmp(struct mg_str a, struct mg_str b) {
  size_t n = a.len < b.len ? a.len : b.len;
  int r = n > 0 ? memcmp(a.buf, b.buf, n) : 0;
  if (r != 0) return r;
  return a.len < b.len ? -1 : a.len > b.len ? 1 : 0;
}

int mg_strcasecmp(struct mg_str a, struct mg_str b) {
  for (size_t i = 0; i < a.len && i < b.len; i++) {
    // The casts matter: tolower is undefined for a negative char, which bytes above 127 can be.
    int d = tolower(static_cast<unsigned char>(a.buf[i])) - tolower(static_cast<unsigned char>(b.buf[i]));
    if (d != 0) return d;
  }
  return a.len < b.len ? -1 : a.len > b.len ? 1 : 0;
}

// The whole of `s` must match. '*' takes any run, '#' any run without '/', '?' exactly one
// character, '/' included. With "#.js" the text "a/b.js" fails at its '/', which neither '#' nor
// '.' can take.
bool mg_match(struct mg_str s, struct mg_str p, struct mg_str* caps) {
  // Every pattern position the text read so far can reach, advanced one
  // character at a time: any wildcard may be the one that takes a character,
  // so a later '#' that cannot take a '/' leaves an earlier '*' to take it.
  if (caps != nullptr) caps->buf = nullptr, caps->len = 0;  // captures are not offered
  // One state more than the pattern has characters: the last stands for a pattern used up.
  std::vector<unsigned char> at(p.len + 1, 0), next(p.len + 1, 0);
  auto reach = [&](std::vector<unsigned char>& states, size_t j) {
    states[j] = 1;
    while (j < p.len && (p.buf[j] == '*' || p.buf[j] == '#')) states[++j] = 1;  // a wildcard may take nothing
  };
  reach(at, 0);
  for (size_t i = 0; i < s.len; i++) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t j = 0; j < p.len; j++) {
      if (at[j] == 0) continue;
      const char pc = p.buf[j];
      if (pc == '*' || (pc == '#' && s.buf[i] != '/')) {
        // The wildcard took the character and stays where it is, ready for more; reach also marks
        // the position after it.
        reach(next, j), any = true;
      } else if (pc == '?' || (pc != '*' && pc != '#' && pc == s.buf[i])) {
        reach(next, j + 1), any = true;
      }
    }
    if (!any) return false;
    at.swap(next);
  }
  // Only a used-up pattern counts. An empty text matches "*" because reach marked the end before
  // the loop.
  return at[p.len] != 0;
}

// ---- Buffers ----------------------------------------------------------------------

bool mg_iobuf_reserve(mg_iobuf* io, size_t size) {
  if (size <= io->size) return true;
  // Doubling keeps repeated small appends cheap: a first request for 1000 bytes goes 256, 512,
  // 1024.
  size_t want = io->size == 0 ? 256 : io->size;
  while (want < size) want *= 2;
  auto* p = static_cast<unsigned char*>(realloc(io->buf, want));
  // A failed realloc leaves the old block alone, so the buffer and its contents remain valid.
  if (p == nullptr) return false;
  io->buf = p;
  io->size = want;
  return true;
}

// Inserts at `offset`, moving the tail up; an offset past the end appends, and null data inserts
// zeros. `data` must not point into this buffer, which may move before the copy. Returns the new
// length, or 0 when memory runs out.
size_t mg_iobuf_add(mg_iobuf* io, size_t offset, const void* data, size_t len) {
  if (offset > io->len) offset = io->len;
  if (!mg_iobuf_reserve(io, io->len + len)) return 0;
  memmove(io->buf + offset + len, io->buf + offset, io->len - offset);
  if (data != nullptr) {
    memcpy(io->buf + offset, data, len);
  } else if (len > 0) {
    memset(io->buf + offset, 0, len);
  }
  io->len += len;
  return io->len;
}

size_t mg_iobuf_del(mg_iobuf* io, size_t offset, size_t len) {
  if (offset > io->len) return io->len;
  // Compared by subtraction, so a huge `len` meaning "the rest" cannot wrap the sum.
  if (len > io->len - offset) len = io->len - offset;
  memmove(io->buf + offset, io->buf + offset + len, io->len - offset - len);
  // The capacity stays, ready for the next data.
  io->len -= len;
  return io->len;
}

void mg_iobuf_free(mg_iobuf* io) {
  free(io->buf);
  // Left as an empty buffer, which can be filled or freed again.
  io->buf = nullptr;
  io->size = io->len = 0;
}

// ---- Formatting ---------------------------------------------------------------------

namespace {

size_t out_text(mg_pfn_t out, void* param, const char* s, size_t n) {
  for (size_t i = 0; i < n; i++) out(s[i], param);
  return n;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// A printer for %M: it takes its own arguments, an int length and then a pointer, from the list of
// the call being formatted.
size_t mg_print_base64(mg_pfn_t out, void* param, va_list* ap) {
  int len = va_arg(*ap, int);
  const auto* p = static_cast<const unsigned char*>(va_arg(*ap, const void*));
  size_t n = 0;
  for (int i = 0; i < len; i += 3) {
    // Missing bytes count as zero and their places become '='. "Hi" (0x48 0x69) gives the indexes
    // 18, 6 and 36, so "SGk=".
    unsigned a = p[i], b = i + 1 < len ? p[i + 1] : 0, c = i + 2 < len ? p[i + 2] : 0;
    out(kBase64[a >> 2], param);
    out(kBase64[((a & 3) << 4) | (b >> 4)], param);
    out(i + 1 < len ? kBase64[((b & 15) << 2) | (c >> 6)] : '=', param);
    out(i + 2 < len ? kBase64[c & 63] : '=', param);
    n += 4;
  }
  return n;
}

size_t mg_base64_encode(const unsigned char* p, size_t n, char* to, size_t dl) {
  // Four characters for each started group of three, plus the terminator: 2 bytes need room for 5.
  // A smaller buffer is left untouched.
  size_t need = (n + 2) / 3 * 4;
  if (dl < need + 1) return 0;
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    unsigned a = p[i], b = i + 1 < n ? p[i + 1] : 0, c = i + 2 < n ? p[i + 2] : 0;
    to[o++] = kBase64[a >> 2];
    to[o++] = kBase64[((a & 3) << 4) | (b >> 4)];
    to[o++] = i + 1 < n ? kBase64[((b & 15) << 2) | (c >> 6)] : '=';
    to[o++] = i + 2 < n ? kBase64[c & 63] : '=';
  }
  to[o] = '\0';
  return o;
}

// Sends each character to `out` and returns their number. Numbers are handed to snprintf with the
// conversion's own text, while strings and %M are written directly and so are not bound by the
// size of tmp. The list comes by pointer, so that a %M printer and this loop advance the same one.
size_t mg_vxprintf(mg_pfn_t out, void* param, const char* fmt, va_list* ap) {
  size_t n = 0;
  while (*fmt != '\0') {
    if (*fmt != '%') {
      out(*fmt++, param);
      n++;
      continue;
    }
    // One conversion: flags, width, precision, length, then the letter.
    char spec[24];
    size_t k = 0;
    spec[k++] = *fmt++;
    int width = -1, prec = -1;
    auto take = [&](char ch) {
      if (k < sizeof(spec) - 2) spec[k++] = ch;
    };
    while (*fmt != '\0' && strchr("-+ #0", *fmt) != nullptr) take(*fmt++);
    if (*fmt == '*') {
      // Taken at once, because the arguments come in the order width, precision, value.
      width = va_arg(*ap, int);
      fmt++;
    } else {
      while (isdigit(static_cast<unsigned char>(*fmt))) take(*fmt++);
    }
    if (*fmt == '.') {
      take(*fmt++);
      if (*fmt == '*') {
        prec = va_arg(*ap, int);
        fmt++;
      } else {
        while (isdigit(static_cast<unsigned char>(*fmt))) take(*fmt++);
      }
    }
    int longs = 0;
    bool is_size = false, is_short = false;
    while (*fmt != '\0' && strchr("hlzjtL", *fmt) != nullptr) {
      if (*fmt == 'l') longs++;
      if (*fmt == 'z' || *fmt == 'j' || *fmt == 't') is_size = true;
      if (*fmt == 'h') is_short = true;
      take(*fmt++);
    }
    char conv = *fmt;
    // The format ended inside a conversion; nothing is printed for it.
    if (conv == '\0') break;
    fmt++;
    take(conv);
    spec[k] = '\0';
    // A '*' became an argument: put the value back into the conversion's text.
    std::string sp(spec);
    if (width >= 0 || prec >= 0) {
      // "%-*d" with width 8 was collected as "%-d" and becomes "%-8d"; "%.*f" with precision 2 was
      // "%.f" and becomes "%.2f".
      std::string rebuilt = "%";
      size_t pos = 1;
      while (pos < sp.size() && strchr("-+ #0", sp[pos]) != nullptr) rebuilt += sp[pos++];
      if (width >= 0) rebuilt += std::to_string(width);
      while (pos < sp.size() && isdigit(static_cast<unsigned char>(sp[pos]))) rebuilt += sp[pos++];
      if (pos < sp.size() && sp[pos] == '.') {
        rebuilt += sp[pos++];
        if (prec >= 0) rebuilt += std::to_string(prec);
      }
      rebuilt += sp.substr(pos);
      sp = rebuilt;
    }
    char tmp[64];
    int w = 0;
    switch (conv) {
      case '%':
        out('%', param);
        n++;
        // This continues the outer loop and skips the output of tmp below, which holds nothing
        // here.
        continue;
      case 'M': {
        auto fn = va_arg(*ap, mg_pm_t);
        // The printer must take exactly the arguments passed for it, or the later conversions read
        // the wrong ones.
        n += fn(out, param, ap);
        continue;
      }
      case 's': {
        const char* s = va_arg(*ap, const char*);
        if (s == nullptr) s = "(null)";
        // With a precision the text need not be terminated, so no more than that many bytes are
        // looked at.
        size_t len = prec >= 0 ? strnlen(s, static_cast<size_t>(prec)) : strlen(s);
        if (prec < 0) {
          size_t dot = sp.find('.');
          // A precision written as digits is still in the text: "%.3s" reads 3 after the dot.
          if (dot != std::string::npos) len = strnlen(s, static_cast<size_t>(atoi(sp.c_str() + dot + 1)));
        }
        // Steps over '%' and one '-' to reach the digits, so "%-10s" gives 10.
        int wd = width >= 0 ? width : atoi(sp.c_str() + 1 + (sp.size() > 1 && sp[1] == '-'));
        bool left = sp.find('-') != std::string::npos;
        size_t pad = wd > 0 && static_cast<size_t>(wd) > len ? static_cast<size_t>(wd) - len : 0;
        if (!left)
          for (size_t i = 0; i < pad; i++) out(' ', param);
        n += out_text(out, param, s, len);
        if (left)
          for (size_t i = 0; i < pad; i++) out(' ', param);
        n += pad;
        continue;
      }
      case 'c': w = snprintf(tmp, sizeof(tmp), sp.c_str(), va_arg(*ap, int)); break;
      case 'p': w = snprintf(tmp, sizeof(tmp), sp.c_str(), va_arg(*ap, void*)); break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A': w = snprintf(tmp, sizeof(tmp), sp.c_str(), va_arg(*ap, double)); break;
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (is_size) {
          w = snprintf(tmp, sizeof(tmp), sp.c_str(), va_arg(*ap, size_t));
        } else if (longs >= 2) {
          w = snprintf(tmp, sizeof(tmp), sp.c_str(), va_arg(*ap, long long));
        } else if (longs == 1) {
          w = snprintf(tmp, sizeof(tmp), sp.c_str(), va_arg(*ap, long));
        } else {
          (void)is_short;
          // A value marked 'h' was promoted to int by the call, so it is read as one; the 'h' kept
          // in the text makes snprintf narrow it.
          w = snprintf(tmp, sizeof(tmp), sp.c_str(), va_arg(*ap, int));
        }
        break;
      default: continue;  // not offered; its argument cannot be known
    }
    // snprintf returns the length it wanted, not what it stored: "%100d" reports 100, of which the
    // 63 characters in tmp go out.
    if (w > 0)
      n += out_text(out, param, tmp, static_cast<size_t>(w) < sizeof(tmp) ? static_cast<size_t>(w) : sizeof(tmp) - 1);
  }
  return n;
}

namespace {
// Here n counts all characters produced, stored or not.
struct BufOut {
  char* buf;
  size_t size;
  size_t n;
};
void buf_out(char ch, void* param) {
  auto* b = static_cast<BufOut*>(param);
  // Leaves the last byte for the terminator, and stores nothing when the size is 0.
  if (b->n + 1 < b->size) b->buf[b->n] = ch;
  b->n++;
}
void str_out(char ch, void* param) { static_cast<std::string*>(param)->push_back(ch); }
}  // namespace

// Returns the full length, as snprintf does, so a result of `len` or more means the text was cut:
// "hello" into 4 bytes leaves "hel" and returns 5.
size_t mg_vsnprintf(char* buf, size_t len, const char* fmt, va_list* ap) {
  BufOut b{buf, len, 0};
  mg_vxprintf(buf_out, &b, fmt, ap);
  if (len > 0) buf[b.n < len ? b.n : len - 1] = '\0';
  return b.n;
}

size_t mg_snprintf(char* buf, size_t len, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = mg_vsnprintf(buf, len, fmt, &ap);
  va_end(ap);
  return n;
}

// The text comes from malloc and the caller frees it; null means no memory.
char* mg_mprintf(const char* fmt, ...) {
  std::string s;
  va_list ap;
  va_start(ap, fmt);
  mg_vxprintf(str_out, &s, fmt, &ap);
  va_end(ap);
  char* r = static_cast<char*>(malloc(s.size() + 1));
  if (r != nullptr) memcpy(r, s.c_str(), s.size() + 1);
  return r;
}

// ---- URLs and paths -----------------------------------------------------------------

int mg_url_decode(const char* src, size_t src_len, char* dst, size_t dst_len, int is_form) {
  size_t o = 0;
  for (size_t i = 0; i < src_len; i++, o++) {
    // Keeps a byte for the terminator before each write.
    if (o + 1 >= dst_len) return -1;
    if (src[i] == '%') {
      // Both digits are checked because strtol alone would also accept a sign or a space. A '%'
      // with fewer than two characters after it is refused.
      if (i + 2 >= src_len || !isxdigit(static_cast<unsigned char>(src[i + 1])) ||
          !isxdigit(static_cast<unsigned char>(src[i + 2])))
        return -1;
      char hex[3] = {src[i + 1], src[i + 2], '\0'};
      dst[o] = static_cast<char>(strtol(hex, nullptr, 16));
      // With the loop's own step this passes the whole escape: "%41" becomes 'A' and reading goes
      // on behind the 1.
      i += 2;
    } else if (is_form && src[i] == '+') {
      dst[o] = ' ';
    } else {
      dst[o] = src[i];
    }
  }
  // Reached with a true result only for an empty source and no room at all, which the loop never
  // tested.
  if (o >= dst_len) return -1;
  dst[o] = '\0';
  return static_cast<int>(o);
}

// Refuses a path with a segment that is exactly "..", divided by either kind of slash; "..." and
// "a..b" pass. Escapes are not decoded here, so the path must be decoded first.
bool mg_path_is_sane(struct mg_str path) {
  size_t start = 0;
  // Runs one past the end so that the last segment is checked too.
  for (size_t i = 0; i <= path.len; i++) {
    if (i == path.len || path.buf[i] == '/' || path.buf[i] == '\\') {
      if (i - start == 2 && path.buf[start] == '.' && path.buf[start + 1] == '.') return false;
      start = i + 1;
    }
  }
  return true;
}

namespace {
// Offset of the host part: after "scheme://" and any "user:pass@".
size_t host_start(const char* url) {
  const char* p = strstr(url, "://");
  size_t s = p == nullptr ? 0 : static_cast<size_t>(p - url) + 3;
  const char* at = strchr(url + s, '@');
  const char* slash = strchr(url + s, '/');
  if (at != nullptr && (slash == nullptr || at < slash)) s = static_cast<size_t>(at - url) + 1;
  return s;
}
}  // namespace

// A view into `url`, which must outlive it.
struct mg_str mg_url_host(const char* url) {
  size_t s = host_start(url);
  size_t e = s;
  while (url[e] != '\0' && url[e] != ':' && url[e] != '/' && url[e] != '?') e++;
  return mg_str_n(url + s, e - s);
}

// A port written in the URL wins over the scheme's default; 0 means that neither is known.
unsigned short mg_url_port(const char* url) {
  size_t s = host_start(url);
  struct mg_str h = mg_url_host(url);
  const char* p = url + s + h.len;
  if (*p == ':') return static_cast<unsigned short>(atoi(p + 1));
  if (strncmp(url, "http://", 7) == 0 || strncmp(url, "ws://", 5) == 0) return 80;
  if (strncmp(url, "https://", 8) == 0 || strncmp(url, "wss://", 6) == 0) return 443;
  if (strncmp(url, "mqtt://", 7) == 0) return 1883;
  if (strncmp(url, "mqtts://", 8) == 0) return 8883;
  return 0;
}

// Runs to the end of the URL, query included; a URL without a path asks for "/".
struct mg_str mg_url_uri(const char* url) {
  size_t s = host_start(url);
  const char* p = strchr(url + s, '/');
  return p == nullptr ? mg_str("/") : mg_str(p);
}

bool mg_url_is_ssl(const char* url) {
  return strncmp(url, "https:", 6) == 0 || strncmp(url, "wss:", 4) == 0 || strncmp(url, "mqtts:", 6) == 0;
}

// ---- JSON ------------------------------------------------------------------------------

namespace {

// The value at `path`; the tree is freed by the caller.
const cJSON* json_find(const cJSON* root, const char* path) {
  // "$" alone names the root. For "$.a[1]" the loop looks up member "a", then element 1; a missing
  // step makes v null and ends the search.
  if (root == nullptr || path == nullptr || path[0] != '$') return nullptr;
  const cJSON* v = root;
  const char* p = path + 1;
  while (*p != '\0' && v != nullptr) {
    if (*p == '.') {
      p++;
      // A name ends at the next '.' or '[', so keys containing these cannot be reached.
      size_t n = strcspn(p, ".[");
      if (n == 0 || !cJSON_IsObject(v)) return nullptr;
      std::string key(p, n);
      v = cJSON_GetObjectItemCaseSensitive(v, key.c_str());
      p += n;
    } else if (*p == '[') {
      char* end = nullptr;
      long idx = strtol(p + 1, &end, 10);
      // Refuses "[]", "[x]" and an unclosed bracket, and an index into something other than an
      // array.
      if (end == p + 1 || *end != ']' || idx < 0 || !cJSON_IsArray(v)) return nullptr;
      v = cJSON_GetArrayItem(v, static_cast<int>(idx));
      p = end + 1;
    } else {
      return nullptr;
    }
  }
  return v;
}

// Holds the parsed tree for one getter call. Nodes found in it die with it, so a getter must copy
// what it returns.
struct Parsed {
  cJSON* root = nullptr;
  const char* end = nullptr;
  explicit Parsed(struct mg_str json) {
    // The last argument allows text after the value; `end` then tells where the value stopped.
    if (json.buf != nullptr && json.len > 0) root = cJSON_ParseWithLengthOpts(json.buf, json.len, &end, false);
  }
  ~Parsed() { cJSON_Delete(root); }
};

}  // namespace

// Returns 0 when the path exists and -1 when it does not or the text fails to parse; 0 is no
// offset.
int mg_json_get(struct mg_str json, const char* path, int* toklen) {
  Parsed doc(json);
  const cJSON* v = json_find(doc.root, path);
  if (v == nullptr) return -1;
  if (toklen != nullptr) {
    if (v == doc.root && doc.end != nullptr) {
      *toklen = static_cast<int>(doc.end - json.buf);
    } else {
      // Below the root the length is that of the value printed compactly, not of the source: [1,
      // 2] gives 5.
      char* text = cJSON_PrintUnformatted(v);
      *toklen = text != nullptr ? static_cast<int>(strlen(text)) : 0;
      cJSON_free(text);
    }
  }
  return 0;
}

// `*v` is written only on success, and a null `v` just asks whether a number is there. A number in
// quotes is not one.
bool mg_json_get_num(struct mg_str json, const char* path, double* v) {
  Parsed doc(json);
  const cJSON* n = json_find(doc.root, path);
  if (!cJSON_IsNumber(n)) return false;
  if (v != nullptr) *v = n->valuedouble;
  return true;
}

bool mg_json_get_bool(struct mg_str json, const char* path, bool* v) {
  Parsed doc(json);
  const cJSON* n = json_find(doc.root, path);
  if (!cJSON_IsBool(n)) return false;
  if (v != nullptr) *v = cJSON_IsTrue(n);
  return true;
}

// The fraction is cut off, so 2.9 gives 2. A missing value or another type gives `dflt`.
long mg_json_get_long(struct mg_str json, const char* path, long dflt) {
  double d = 0;
  if (!mg_json_get_num(json, path, &d) || d != d || d > 9.2e18 || d < -9.2e18) return dflt;
  return static_cast<long>(d);
}

char* mg_json_get_str(struct mg_str json, const char* path) {
  Parsed doc(json);
  const cJSON* n = json_find(doc.root, path);
  if (!cJSON_IsString(n) || n->valuestring == nullptr) return nullptr;
  size_t len = strlen(n->valuestring);
  // A copy, because the tree is freed on return; the caller frees it. Null stands for a missing
  // value, another type or no memory, while an empty string gives an allocated "".
  char* r = static_cast<char*>(malloc(len + 1));
  if (r != nullptr) memcpy(r, n->valuestring, len + 1);
  return r;
}
