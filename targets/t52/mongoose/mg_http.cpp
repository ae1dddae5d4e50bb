// HTTP/1.1 parsing, the server's protocol handler, replies and file serving.
#include <mbedtls/sha1.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "mg_private.h"

namespace {

// strchr also matches the terminating NUL, so this test relies on mg_http_parse having turned
// control bytes away before it looks at a method or a header name.
bool is_token_char(char ch) {
  return isalnum(static_cast<unsigned char>(ch)) || strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

// Splits [p, end) at the first `sep`; the rest starts after it.
struct mg_str next_token(const char** p, const char* end, char sep) {
  // With no separator left, the token is the whole rest and *p becomes end, which stops the
  // callers' loops. A trailing separator yields no empty last token: "a," gives "a" and then
  // nothing.
  const char* s = *p;
  const char* e = s;
  while (e < end && *e != sep) e++;
  *p = e < end ? e + 1 : end;
  return mg_str_n(s, static_cast<size_t>(e - s));
}

// Only the view shrinks; the bytes stay where they are. A '\r' is cut at the tail alone, which
// drops the CR of a CRLF line end.
struct mg_str trim(struct mg_str s) {
  while (s.len > 0 && (s.buf[0] == ' ' || s.buf[0] == '\t')) s.buf++, s.len--;
  while (s.len > 0 && (s.buf[s.len - 1] == ' ' || s.buf[s.len - 1] == '\t' || s.buf[s.len - 1] == '\r')) s.len--;
  return s;
}

// Content-Length text: digits only, at most 15 of them.
long long parse_length(struct mg_str v) {
  // The limit of 15 digits keeps n far below the range of long long, so neither the loop nor a
  // caller's later sum with the head length can overflow. Signs, inner blanks and empty text all
  // give -2.
  if (v.len == 0 || v.len > 15) return -2;
  long long n = 0;
  for (size_t i = 0; i < v.len; i++) {
    if (!isdigit(static_cast<unsigned char>(v.buf[i]))) return -2;
    n = n * 10 + (v.buf[i] - '0');
  }
  return n;
}

struct StatusText {
  int code;
  const char* text;
};

// The reason phrase of every registered status, in the order of the codes.
constexpr StatusText kStatusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {511, "Network Authentication Required"},
};

// Runs at compile time. The comparison is strict, so a duplicate code fails the build just as a
// misplaced one does.
constexpr bool in_order() {
  for (size_t i = 1; i < std::size(kStatusTexts); i++) {
    if (kStatusTexts[i - 1].code >= kStatusTexts[i].code) return false;
  }
  return true;
}
static_assert(in_order(), "the look-up halves the table");

// The reason phrase of `code`; none for a status that is not registered.
const char* status_text(int code) {
  const auto* end = std::end(kStatusTexts);
  // Finds the first row whose code is not below the wanted one. For 404 that is its own row; for
  // 299 it is the row of 300, which the equality test below then turns down; for 600 it is the
  // end.
  const auto* row =
      std::lower_bound(std::begin(kStatusTexts), end, code, [](const StatusText& r, int c) { return r.code < c; });
  return row != end && row->code == code ? row->text : "";
}

// Sink for mg_vxprintf: param is the std::string that grows by one character a call, so a reply
// body has no fixed buffer to fit into.
void str_out(char ch, void* param) { static_cast<std::string*>(param)->push_back(ch); }

// A request we cannot serve: answer and close once the answer is sent.
void refuse(mg_connection* c, int code) {
  mg_http_reply(c, code, "", "%s\n", status_text(code));
  c->is_draining = 1;
  // Dropping the unread bytes keeps the rest of a bad request from being parsed as a new one, and
  // ends the loop in mg_http_protocol.
  c->recv.len = 0;
}

void ws_process(mg_connection* c);

// A server connection owes nothing while it waits for a request's head; the
// head must come whole in time, however slowly its bytes trickle in.
void check_head_time(mg_connection* c, uint64_t now) {
  mg_conn_private* priv = c->priv;
  // Each term rules out a state in which the peer is not the one being waited for: a request whose
  // head was already reported, a file still going out, or reply bytes not yet sent.
  const bool waits = c->is_accepted && !c->is_websocket && !c->is_draining && !priv->http_hdrs_reported &&
                     priv->fd == nullptr && c->send.len == 0;
  // The clock starts at the first poll that sees the connection waiting and is set anew at each
  // poll that does not. Arriving bytes do not touch it, so a trickle cannot extend the time.
  if (!waits || !priv->head_wait) {
    priv->head_wait = waits;
    priv->head_since = now;
    return;
  }
  if (mg_ms_since(now, priv->head_since) < MG_HEAD_TIMEOUT_MS) return;
  MG_INFO(("%lu no request head in %d ms", c->id, MG_HEAD_TIMEOUT_MS));
  if (c->recv.len > 0) {
    refuse(c, 408);
  } else {
    c->is_closing = 1;  // an idle keep-alive connection: nothing to answer
  }
}

}  // namespace

// Polls only drive the head timer; reads run the loop, which takes as many complete requests as
// recv holds. hm points into recv, so a request may be removed only after its handler has
// returned.
void mg_http_protocol(mg_connection* c, int ev, void* ev_data) {
  if (ev == MG_EV_POLL) {
    check_head_time(c, *static_cast<uint64_t*>(ev_data));
    return;
  }
  if (ev != MG_EV_READ) return;
  mg_conn_private* priv = c->priv;
  while (c->recv.len > 0 && !c->is_closing) {
    if (c->is_draining) {
      c->recv.len = 0;  // nothing more is read once we are closing
      return;
    }
    if (c->is_websocket) {
      ws_process(c);
      return;
    }
    if (priv->fd != nullptr) return;  // a file still goes out; requests wait
    mg_http_message hm;
    int n = mg_http_parse(reinterpret_cast<const char*>(c->recv.buf), c->recv.len, &hm);
    // Once the buffer holds as many bytes as a head may have, the failure is answered as an
    // oversized head (431); below that it is a malformed one (400).
    if (n < 0) {
      refuse(c, c->recv.len >= MG_MAX_HTTP_HEAD_SIZE ? 431 : 400);
      return;
    }
    // The head is incomplete: the bytes stay in recv and are parsed again from the start at the
    // next read.
    if (n == 0) return;
    if (hm.proto.len >= 5 && hm.method.len > 0 && memcmp(hm.method.buf, "HTTP/", 5) == 0) {
      refuse(c, 400);  // a response where a request belongs
      return;
    }
    if (mg_http_get_header(&hm, "Transfer-Encoding") != nullptr) {
      refuse(c, 411);  // bodies come with a Content-Length here
      return;
    }
    long long cl = mg_http_content_length(&hm);
    // mg_http_parse has already refused a malformed length, so a negative value here means that
    // the header is absent, hence no body.
    if (cl < 0) cl = 0;
    // Stops the head timer at once. Without this, a request that comes and is answered between two
    // polls would leave the old start time in force for the next one.
    priv->head_wait = false;
    // The head is parsed again at each read until the body is complete; the flag makes
    // MG_EV_HTTP_HDRS fire once per request all the same.
    if (!priv->http_hdrs_reported) {
      priv->http_hdrs_reported = true;
      mg_call(c, MG_EV_HTTP_HDRS, &hm);
      // A handler took the body over, answered, or closed.
      if (c->pfn != mg_http_protocol || c->is_closing || c->is_draining) return;
    }
    // Checked after the header event, so a handler that takes over large bodies gets its chance
    // first, and before the wait below, so an oversized body is never collected here.
    if (cl > MG_MAX_HTTP_BODY_SIZE) {
      refuse(c, 413);  // bodies held whole are bounded; larger ones are taken at header time
      return;
    }
    size_t total = static_cast<size_t>(n) + static_cast<size_t>(cl);
    if (c->recv.len < total) return;
    // The parser set the body to what had arrived, capped by the length. Now that all of it is
    // here, both views are set to the exact sizes.
    hm.body.len = static_cast<size_t>(cl);
    hm.message.len = total;
    struct mg_str* conn = mg_http_get_header(&hm, "Connection");
    bool is10 = mg_strcmp(hm.proto, mg_str("HTTP/1.0")) == 0;
    // An explicit Connection header decides, else the version does: HTTP/1.1 without the header
    // stays open, HTTP/1.0 without it closes, and HTTP/1.0 with "keep-alive" stays open. The whole
    // value is compared, not a list of items.
    bool close_after = conn != nullptr ? mg_strcasecmp(*conn, mg_str("close")) == 0 : is10;
    if (is10 && conn != nullptr && mg_strcasecmp(*conn, mg_str("keep-alive")) == 0) close_after = false;
    priv->http_hdrs_reported = false;
    mg_call(c, MG_EV_HTTP_MSG, &hm);
    // A handler that swapped the protocol now owns recv, so the request is left in it.
    if (c->pfn != mg_http_protocol) return;
    // Bytes past total belong to the next request, or are the first WebSocket frames if the
    // handler upgraded; the next round of the loop sees to them.
    mg_iobuf_del(&c->recv, 0, total);
    if (close_after && !c->is_websocket) {
      c->is_draining = 1;
      c->recv.len = 0;
      return;
    }
  }
}

namespace {

// ---- WebSocket -------------------------------------------------------------------

void ws_fail(mg_connection* c, uint16_t code) {
  // A close frame's body starts with the status in network byte order: 1002 is 0x03EA and goes out
  // as 03 EA.
  unsigned char body[2] = {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
  mg_ws_send(c, body, sizeof(body), WEBSOCKET_OP_CLOSE);
  c->is_draining = 1;
  c->recv.len = 0;
}

// Handles each complete frame in recv in turn. A message in one frame is handed over straight from
// recv; a fragmented one is gathered in priv->ws_frag, with ws_in_frag marking that it is still
// open.
void ws_process(mg_connection* c) {
  mg_conn_private* priv = c->priv;
  while (c->recv.len > 0 && !c->is_closing && !c->is_draining) {
    mg_ws_frame f;
    long n = mg_ws_parse_frame(c->recv.buf, c->recv.len, &f);
    if (n == 0) return;
    if (n < 0) {
      // mg_ws_parse_frame clears the frame first and stores the payload length before it judges
      // the size, so an oversized length can be told apart (1009) from other protocol errors
      // (1002).
      ws_fail(c, f.payload_len > MG_MAX_WS_MESSAGE_SIZE ? 1009 : 1002);
      return;
    }
    if (!f.masked && !c->is_client) {
      ws_fail(c, 1002);  // a client's frames are masked
      return;
    }
    unsigned char* payload = c->recv.buf + f.header_len;
    size_t plen = static_cast<size_t>(f.payload_len);
    if (f.masked) {
      // Unmasking happens in place, which would scramble the data if done twice. It is done once
      // because an incomplete frame has returned above and a handled one is removed from recv
      // below.
      for (size_t i = 0; i < plen; i++) payload[i] ^= f.mask[i & 3];
    }
    int op = f.flags & 15;
    bool fin = (f.flags & 0x80) != 0;
    // Control frames may arrive between the fragments of a message, so this branch leaves the
    // fragment state alone.
    if (op >= 8) {
      mg_ws_message m{mg_str_n(reinterpret_cast<char*>(payload), plen), f.flags};
      if (op == WEBSOCKET_OP_PING) mg_ws_send(c, payload, plen, WEBSOCKET_OP_PONG);
      mg_call(c, MG_EV_WS_CTL, &m);
      if (op == WEBSOCKET_OP_CLOSE) {
        // The reply repeats only the peer's two-byte status, not its reason text; a close without
        // a status gets an empty one back.
        mg_ws_send(c, payload, plen >= 2 ? 2 : 0, WEBSOCKET_OP_CLOSE);
        c->is_draining = 1;
        c->recv.len = 0;
        return;
      }
    } else if (op == WEBSOCKET_OP_CONTINUE) {
      if (!priv->ws_in_frag) {
        ws_fail(c, 1002);
        return;
      }
      // The parser bounds a single frame; this bounds their sum, so many small fragments cannot
      // grow the message past the limit.
      if (priv->ws_frag.len + plen > MG_MAX_WS_MESSAGE_SIZE) {
        ws_fail(c, 1009);
        return;
      }
      if (plen > 0 && mg_iobuf_add(&priv->ws_frag, priv->ws_frag.len, payload, plen) == 0) {
        mg_error(c, "out of memory");
        return;
      }
      if (fin) {
        // The message carries the opcode of its first frame with the final bit set: a text message
        // begun with flags 0x01 is reported as 0x81, like one that came in a single frame.
        mg_ws_message m{mg_str_n(reinterpret_cast<char*>(priv->ws_frag.buf), priv->ws_frag.len),
                        static_cast<uint8_t>(priv->ws_frag_flags | 0x80)};
        mg_call(c, MG_EV_WS_MSG, &m);
        priv->ws_in_frag = false;
        // The message pointed into this buffer, so its data is valid only until the handler
        // returns.
        mg_iobuf_free(&priv->ws_frag);
      }
    } else {
      if (priv->ws_in_frag) {
        ws_fail(c, 1002);  // a new message before the last one ended
        return;
      }
      if (fin) {
        mg_ws_message m{mg_str_n(reinterpret_cast<char*>(payload), plen), f.flags};
        mg_call(c, MG_EV_WS_MSG, &m);
      } else {
        // Opens a fragmented message even when its first frame is empty; the continuation test
        // depends on this flag, not on the buffer's length.
        priv->ws_in_frag = true;
        priv->ws_frag_flags = f.flags;
        if (plen > 0 && mg_iobuf_add(&priv->ws_frag, 0, payload, plen) == 0) {
          mg_error(c, "out of memory");
          return;
        }
      }
    }
    // The handler may have ended the connection; what the peer sent after that is dropped unread.
    if (c->is_closing || c->is_draining) {
      c->recv.len = 0;
      return;
    }
    mg_iobuf_del(&c->recv, 0, static_cast<size_t>(n));
  }
}

// ---- Files -------------------------------------------------------------------------

struct MimeRow {
  // Written without the dot and compared without regard to case.
  const char* ext;
  const char* type;
};
// clang-format off
constexpr MimeRow kMime[] = {
    {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},   {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},         {"txt", "text/plain; charset=utf-8"},
    {"png", "image/png"},                 {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},               {"gif", "image/gif"},
    {"svg", "image/svg+xml"},             {"ico", "image/x-icon"},
    {"wasm", "application/wasm"},         {"bmp", "image/bmp"},
    {"woff2", "font/woff2"},              {"xml", "application/xml"},
};
// clang-format on

std::string guess_mime(const char* path, const char* custom) {
  const char* dot = strrchr(path, '.');
  const char* slash = strrchr(path, '/');
  // A dot counts only in the last path component: "/v1.2/readme" has no extension, while
  // "/a/x.tar.gz" has "gz".
  std::string ext = dot != nullptr && (slash == nullptr || dot > slash) ? dot + 1 : "";
  if (custom != nullptr) {
    // "ext=type,ext=type"; "*" stands for every extension
    const char* p = custom;
    const char* end = custom + strlen(custom);
    while (p < end) {
      struct mg_str item = next_token(&p, end, ',');
      const char* q = item.buf;
      struct mg_str k = trim(next_token(&q, item.buf + item.len, '='));
      struct mg_str v = trim(mg_str_n(q, static_cast<size_t>(item.buf + item.len - q)));
      const bool any = mg_strcmp(k, mg_str("*")) == 0;
      // The first matching item wins, so "*" hides whatever follows it: in
      // "js=text/plain,*=text/html" a .js file still gets text/plain, but with the items swapped
      // it would not. An item with an empty type is passed over.
      if ((any || (!ext.empty() && mg_strcasecmp(k, mg_str(ext.c_str())) == 0)) && v.len > 0) {
        return std::string(v.buf, v.len);
      }
    }
  }
  for (const MimeRow& row : kMime) {
    if (strcasecmp(row.ext, ext.c_str()) == 0) return row.type;
  }
  return "application/octet-stream";
}

// A single quote passes unchanged, so the result suits element text and attributes in double
// quotes.
void html_escape(std::string& out, const char* s) {
  for (; *s != '\0'; s++) {
    switch (*s) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += *s;
    }
  }
}

// Works byte by byte, so a UTF-8 character becomes several escapes. keep_slash is for whole paths;
// for a single name a slash is data and becomes %2F.
void url_escape(std::string& out, const char* s, bool keep_slash = false) {
  for (; *s != '\0'; s++) {
    unsigned char ch = static_cast<unsigned char>(*s);
    if (isalnum(ch) || strchr("-._~", ch) != nullptr || (keep_slash && ch == '/')) {
      out += static_cast<char>(ch);
    } else {
      // Holds '%', two digits and the terminator. ch is unsigned, so a byte such as 0xE9 prints as
      // E9 and is not widened by its sign.
      char hex[4];
      snprintf(hex, sizeof(hex), "%%%02X", ch);
      out += hex;
    }
  }
}

}  // namespace

// ---- Parsing ---------------------------------------------------------------------------

int mg_http_parse(const char* s, size_t len, mg_http_message* hm) {
  // Returns the length of the head, 0 if more bytes are needed and -1 if it is malformed. Nothing
  // is copied: every field points into s. "GET /a?b=1 HTTP/1.1" with two CRLFs returns 23, with
  // uri "/a" and query "b=1". For a response, uri holds the status and method the reason.
  memset(hm, 0, sizeof(*hm));
  size_t scan = len < MG_MAX_HTTP_HEAD_SIZE ? len : MG_MAX_HTTP_HEAD_SIZE;
  size_t head = 0;
  for (size_t i = 0; i < scan; i++) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch < 32 && ch != '\r' && ch != '\n' && ch != '\t') return -1;
    if (ch == 127) return -1;
    // The head ends at an empty line, written either as LF LF or as LF CR LF, so bare line feeds
    // are accepted too. The scan stops there, which leaves body bytes free to hold control
    // characters.
    if (ch == '\n' && i > 0 && s[i - 1] == '\n') {
      head = i + 1;
      break;
    }
    if (ch == '\n' && i >= 2 && s[i - 1] == '\r' && s[i - 2] == '\n') {
      head = i + 1;
      break;
    }
  }
  // Without an empty line the answer is "need more" only while there is room for more; at the
  // limit it becomes an error, so no caller waits forever for a head that cannot fit.
  if (head == 0) return len >= MG_MAX_HTTP_HEAD_SIZE ? -1 : 0;
  const char* end = s + head;
  const char* p = s;
  while (p < end && (*p == '\r' || *p == '\n')) p++;  // blank lines before a request
  const char* line_end = p;
  while (line_end < end && *line_end != '\n') line_end++;
  struct mg_str line = trim(mg_str_n(p, static_cast<size_t>(line_end - p)));
  // One blank line ahead of a request is skipped, but two of them end the scan at once; only line
  // ends are left then, and the parse fails here.
  if (line.len == 0) return -1;
  const char* q = line.buf;
  const char* le = line.buf + line.len;
  if (line.len > 5 && memcmp(line.buf, "HTTP/", 5) == 0) {
    // A status line: version, code, reason.
    hm->proto = next_token(&q, le, ' ');
    hm->uri = next_token(&q, le, ' ');
    hm->method = mg_str_n(q, static_cast<size_t>(le - q));
    if (hm->uri.len != 3 || !isdigit(static_cast<unsigned char>(hm->uri.buf[0])) ||
        !isdigit(static_cast<unsigned char>(hm->uri.buf[1])) || !isdigit(static_cast<unsigned char>(hm->uri.buf[2])))
      return -1;
  } else {
    hm->method = next_token(&q, le, ' ');
    hm->uri = next_token(&q, le, ' ');
    // proto takes all the rest of the line. A raw space in the target, as in "GET /a b HTTP/1.1",
    // thus puts "b HTTP/1.1" here, and the prefix test below refuses it.
    hm->proto = mg_str_n(q, static_cast<size_t>(le - q));
    if (hm->method.len == 0 || hm->uri.len == 0) return -1;
    for (size_t i = 0; i < hm->method.len; i++) {
      if (!is_token_char(hm->method.buf[i])) return -1;
    }
    for (size_t i = 0; i < hm->uri.len; i++) {
      if (hm->uri.buf[i] == ' ' || hm->uri.buf[i] == '\t') return -1;
    }
    if (hm->proto.len < 8 || memcmp(hm->proto.buf, "HTTP/1.", 7) != 0) return -1;
    const char* qm = static_cast<const char*>(memchr(hm->uri.buf, '?', hm->uri.len));
    if (qm != nullptr) {
      // The question mark belongs to neither part. The query must be cut first, since its length
      // is worked out from the full uri.len.
      hm->query = mg_str_n(qm + 1, static_cast<size_t>(hm->uri.buf + hm->uri.len - qm - 1));
      hm->uri.len = static_cast<size_t>(qm - hm->uri.buf);
    }
  }
  p = line_end < end ? line_end + 1 : end;
  size_t nh = 0;
  long long cl = -1;
  while (p < end) {
    const char* e = p;
    while (e < end && *e != '\n') e++;
    struct mg_str hl = mg_str_n(p, static_cast<size_t>(e - p));
    if (hl.len > 0 && hl.buf[hl.len - 1] == '\r') hl.len--;
    p = e < end ? e + 1 : end;
    if (hl.len == 0) break;                                // the blank line
    if (hl.buf[0] == ' ' || hl.buf[0] == '\t') return -1;  // folded lines are obsolete
    const char* colon = static_cast<const char*>(memchr(hl.buf, ':', hl.len));
    if (colon == nullptr || colon == hl.buf) return -1;
    struct mg_str name = mg_str_n(hl.buf, static_cast<size_t>(colon - hl.buf));
    for (size_t i = 0; i < name.len; i++) {
      // A blank is no token character, so "Name : value" with a space before the colon is refused
      // as well.
      if (!is_token_char(name.buf[i])) return -1;
    }
    // Too many headers fail the whole request instead of being dropped, so a handler never works
    // from a partial list.
    if (nh >= MG_MAX_HTTP_HEADERS) return -1;
    struct mg_str value = trim(mg_str_n(colon + 1, static_cast<size_t>(hl.buf + hl.len - colon - 1)));
    hm->headers[nh].name = name;
    hm->headers[nh].value = value;
    nh++;
    if (mg_strcasecmp(name, mg_str("Content-Length")) == 0) {
      long long v = parse_length(value);
      // A repeated Content-Length is accepted only if it says the same: 5 and 5 pass, 5 and 6
      // fail. Otherwise it would be unclear where the next message starts.
      if (v < 0 || (cl >= 0 && v != cl)) return -1;
      cl = v;
    }
  }
  hm->head = mg_str_n(s, head);
  size_t body = len - head;
  // Keeps the body from reaching into the next message: with a head of 60, 100 bytes in all and a
  // length of 10, the body is 10 and the other 30 bytes are left out. If less has arrived, the
  // body is just that part.
  if (cl >= 0 && static_cast<unsigned long long>(cl) < body) body = static_cast<size_t>(cl);
  if (cl < 0 && hm->proto.len > 0 && memcmp(s, "HTTP/", 5) != 0) body = 0;  // a request without a body
  hm->body = mg_str_n(s + head, body);
  hm->message = mg_str_n(s, head + body);
  return static_cast<int>(head);
}

// Finds the first header of that name, ignoring case. The list ends at the first empty name, which
// works because mg_http_parse zeroes the struct and refuses nameless headers. The result points
// into hm and its text into the parsed buffer, so neither may outlive them.
struct mg_str* mg_http_get_header(mg_http_message* hm, const char* name) {
  struct mg_str n = mg_str(name);
  for (size_t i = 0; i < MG_MAX_HTTP_HEADERS && hm->headers[i].name.len > 0; i++) {
    if (mg_strcasecmp(hm->headers[i].name, n) == 0) return &hm->headers[i].value;
  }
  return nullptr;
}

// Gives -1 for an absent header and for an unusable value alike. The cast is sound because the
// look-up does not write to hm.
long long mg_http_content_length(const mg_http_message* hm) {
  auto* m = const_cast<mg_http_message*>(hm);
  struct mg_str* v = mg_http_get_header(m, "Content-Length");
  if (v == nullptr) return -1;
  long long n = parse_length(*v);
  return n < 0 ? -1 : n;
}

int mg_http_status(const mg_http_message* hm) {
  // atoi needs a terminator, which the view into the buffer lacks; hence the copy.
  return hm->uri.len == 3 ? atoi(std::string(hm->uri.buf, 3).c_str()) : 0;
}

// Looks through "a=1&b=2" text for the first key that matches, ignoring case; keys are compared
// undecoded. It returns 0 if the key is absent, -1 if the value cannot be decoded and -3 if dst is
// unusable or too small. A usable dst is emptied first, so it holds a valid string after a failure
// too.
int mg_http_get_var(const struct mg_str* buf, const char* name, char* dst, size_t dst_len) {
  if (dst == nullptr || dst_len == 0) return -3;
  dst[0] = '\0';
  if (buf == nullptr || buf->buf == nullptr || name == nullptr) return 0;
  size_t nlen = strlen(name);
  const char* p = buf->buf;
  const char* end = buf->buf + buf->len;
  while (p < end) {
    struct mg_str pair = next_token(&p, end, '&');
    const char* eq = static_cast<const char*>(memchr(pair.buf, '=', pair.len));
    size_t klen = eq != nullptr ? static_cast<size_t>(eq - pair.buf) : pair.len;
    if (klen == nlen && strncasecmp(pair.buf, name, nlen) == 0) {
      const char* v = eq != nullptr ? eq + 1 : pair.buf + pair.len;
      size_t vlen = static_cast<size_t>(pair.buf + pair.len - v);
      // Too small and undecodable differ: a copy of the whole text is the bound.
      if (vlen + 1 > dst_len) {
        // Decoding can shrink the text, so a value longer than dst may still fit: "%41%42" is 6
        // bytes but decodes to "AB", which needs 3. Only when this fails is the second pass needed
        // to learn why.
        int n = mg_url_decode(v, vlen, dst, dst_len, 1);
        if (n < 0) {
          dst[0] = '\0';
          std::string probe(vlen + 1, '\0');
          return mg_url_decode(v, vlen, probe.data(), probe.size(), 1) < 0 ? -1 : -3;
        }
        return n;
      }
      int n = mg_url_decode(v, vlen, dst, dst_len, 1);
      if (n < 0) dst[0] = '\0';
      return n;
    }
  }
  return 0;
}

// ---- Client side -------------------------------------------------------------------

// A response's head (once), then its whole body: by Content-Length, or for a
// response without one, everything until the server closes.
void mg_http_client_protocol(mg_connection* c, int ev, void*) {
  if (ev != MG_EV_READ && ev != MG_EV_CLOSE) return;
  mg_conn_private* priv = c->priv;
  if (ev == MG_EV_CLOSE) {
    mg_http_message hm;
    int n = mg_http_parse(reinterpret_cast<const char*>(c->recv.buf), c->recv.len, &hm);
    // Only a response without a length ends with the connection.
    if (n > 0 && priv->http_hdrs_reported && mg_http_content_length(&hm) < 0) {
      hm.body = mg_str_n(hm.head.buf + n, c->recv.len - static_cast<size_t>(n));
      hm.message.len = c->recv.len;
      mg_call(c, MG_EV_HTTP_MSG, &hm);
    }
    return;
  }
  // One read may bring several responses (to pipelined requests): each in turn.
  while (c->recv.len > 0 && !c->is_closing && !c->is_draining) {
    mg_http_message hm;
    int n = mg_http_parse(reinterpret_cast<const char*>(c->recv.buf), c->recv.len, &hm);
    if (n < 0 || (n > 0 && (hm.proto.len < 5 || memcmp(hm.proto.buf, "HTTP/", 5) != 0))) {
      mg_error(c, "bad HTTP response");
      return;
    }
    if (n == 0) return;
    if (mg_http_get_header(&hm, "Transfer-Encoding") != nullptr) {
      mg_error(c, "chunked responses are not offered");
      return;
    }
    if (!priv->http_hdrs_reported) {
      // Set before the call and kept until the body is complete, so later reads that parse the
      // same head again do not repeat the event. The close branch also needs it.
      priv->http_hdrs_reported = true;
      mg_call(c, MG_EV_HTTP_HDRS, &hm);
      if (c->pfn != mg_http_client_protocol || c->is_closing) return;
    }
    long long cl = mg_http_content_length(&hm);
    if (cl < 0) {
      if (c->recv.len >= MG_MAX_RECV_SIZE) mg_error(c, "HTTP response too large");
      return;  // the body ends with the connection
    }
    // Judged from the stated length, before the body arrives, so an oversized response fails early
    // instead of filling recv.
    if (static_cast<unsigned long long>(n) + static_cast<unsigned long long>(cl) > MG_MAX_RECV_SIZE) {
      mg_error(c, "HTTP response too large");
      return;
    }
    size_t total = static_cast<size_t>(n) + static_cast<size_t>(cl);
    if (c->recv.len < total) return;
    hm.body.len = static_cast<size_t>(cl);
    hm.message.len = total;
    mg_call(c, MG_EV_HTTP_MSG, &hm);
    // As on the server side, a handler that installed another protocol keeps the bytes in recv.
    if (c->pfn != mg_http_client_protocol) return;
    mg_iobuf_del(&c->recv, 0, total);
    priv->http_hdrs_reported = false;
  }
}

// fn stays the user's handler; pfn is the protocol layer that turns reads into HTTP events for it.
mg_connection* mg_http_connect(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
  mg_connection* c = mg_connect(mgr, url, fn, fn_data);
  if (c != nullptr) c->pfn = mg_http_client_protocol;
  return c;
}

// ---- Server side -------------------------------------------------------------------

mg_connection* mg_http_listen(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
  mg_connection* c = mg_listen(mgr, url, fn, fn_data);
  if (c != nullptr) c->pfn = mg_http_protocol;
  return c;
}

// The body is formatted first because its length must go out ahead of it. headers is pasted in
// front of Content-Length as it stands, so each line in it must end with CRLF.
void mg_http_reply(mg_connection* c, int code, const char* headers, const char* fmt, ...) {
  std::string body;
  va_list ap;
  va_start(ap, fmt);
  mg_vxprintf(str_out, &body, fmt, &ap);
  va_end(ap);
  mg_printf(c, "HTTP/1.1 %d %s\r\n%sContent-Length: %lu\r\n\r\n", code, status_text(code),
            headers != nullptr ? headers : "", static_cast<unsigned long>(body.size()));
  mg_send(c, body.data(), body.size());
}

// Feeds a file to the send buffer piece by piece, so it is never held in memory whole. It adds at
// most MG_IO_SIZE bytes, and only once fewer than that are waiting.
void mg_conn_fill_send(mg_connection* c) {
  mg_conn_private* priv = c->priv;
  if (priv->fd == nullptr || c->send.len >= MG_IO_SIZE) return;
  size_t want = priv->file_left < MG_IO_SIZE ? static_cast<size_t>(priv->file_left) : MG_IO_SIZE;
  size_t got = 0;
  if (want > 0 && mg_iobuf_reserve(&c->send, c->send.len + want)) {
    got = priv->fs->rd(priv->fd, c->send.buf + c->send.len, want);
    // Keeps send.len within the reserved space and file_left from wrapping below zero.
    if (got > want) got = want;
    c->send.len += got;
    priv->file_left -= got;
  }
  if (priv->file_left == 0 || got == 0) {
    // got is also 0 when the reserve failed. In either case the promised Content-Length cannot be
    // met, and closing is the only way to tell the peer.
    if (priv->file_left > 0) c->is_closing = 1;  // the file shrank: the length we sent is wrong
    priv->fs->cl(priv->fd);
    priv->fd = nullptr;
    priv->fs = nullptr;
    c->is_resp = 0;
    long zero = 0;
    // No new bytes may come to wake the parser, so it is called by hand. The file state must be
    // cleared before this: mg_http_protocol returns at once while fd is set, and a request handled
    // in here may store a new file in priv.
    if (c->recv.len > 0 && c->pfn != nullptr) c->pfn(c, MG_EV_READ, &zero);  // requests that waited
  }
}

// True while a file is still to be read, even if the send buffer happens to be empty.
bool mg_conn_wants_write(const mg_connection* c) { return c->priv != nullptr && c->priv->fd != nullptr; }

void mg_conn_private_free(mg_connection* c) {
  mg_conn_private* priv = c->priv;
  if (priv == nullptr) return;
  // A connection can end in the middle of a file; the handle is then still owned by priv and must
  // be closed here.
  if (priv->fd != nullptr) priv->fs->cl(priv->fd);
  priv->fd = nullptr;
  mg_iobuf_free(&priv->ws_frag);
  mg_tls_free(c);
}

void mg_http_serve_file(mg_connection* c, mg_http_message* hm, const char* path, const mg_http_serve_opts* opts) {
  const char* extra = opts != nullptr && opts->extra_headers != nullptr ? opts->extra_headers : "";
  mg_fs* fs = opts != nullptr ? opts->fs : nullptr;
  if (fs == nullptr) {
    mg_http_reply(c, 500, extra, "No file system\n");
    return;
  }
  size_t size = 0;
  time_t mtime = 0;
  int flags = fs->st(path, &size, &mtime);
  // Flags of 0 mean there is nothing at that path. Directories are turned away too and get the
  // same 404.
  void* fd = (flags != 0 && (flags & MG_FS_DIR) == 0) ? fs->op(path, MG_FS_READ) : nullptr;
  if (fd == nullptr) {
    mg_http_reply(c, 404, extra, "Not found\n");
    return;
  }
  std::string mime = guess_mime(path, opts->mime_types);
  mg_printf(c, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %lu\r\n%s\r\n", mime.c_str(),
            static_cast<unsigned long>(size), extra);
  // The head above states the real size even for HEAD. With no body to stream, nothing would later
  // close the handle, so it is closed here.
  if (mg_strcasecmp(hm->method, mg_str("HEAD")) == 0 || size == 0) {
    fs->cl(fd);
    return;
  }
  // From here on the connection owns the handle: mg_conn_fill_send closes it at the end of the
  // file, or mg_conn_private_free if the connection goes first. The head is already queued, so the
  // file's bytes follow it.
  c->priv->fs = fs;
  c->priv->fd = fd;
  c->priv->file_left = size;
  c->is_resp = 1;
}

void mg_http_serve_dir(mg_connection* c, mg_http_message* hm, const mg_http_serve_opts* opts) {
  const char* extra = opts != nullptr && opts->extra_headers != nullptr ? opts->extra_headers : "";
  mg_fs* fs = opts != nullptr ? opts->fs : nullptr;
  if (fs == nullptr || opts->root_dir == nullptr) {
    mg_http_reply(c, 500, extra, "No file system\n");
    return;
  }
  char uri[256];
  // The tests run on the decoded text, the same text that is joined to the root below, so an
  // escaped backslash (%5C) is caught like a plain one.
  if (mg_url_decode(hm->uri.buf, hm->uri.len, uri, sizeof(uri), 0) < 0 || uri[0] != '/' ||
      !mg_path_is_sane(mg_str(uri)) || strchr(uri, '\\') != nullptr) {
    mg_http_reply(c, 400, extra, "Bad Request\n");
    return;
  }
  // uri starts with a slash, so the root's own trailing ones are dropped: "/www/" and "/a" make
  // "/www/a", and a root of "/" becomes empty and makes "/a".
  std::string path = opts->root_dir;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += uri;
  size_t size = 0;
  time_t mtime = 0;
  int flags = fs->st(path.c_str(), &size, &mtime);
  // A missing path has no directory bit either and takes this way, where mg_http_serve_file
  // answers 404.
  if ((flags & MG_FS_DIR) == 0) {
    mg_http_serve_file(c, hm, path.c_str(), opts);
    return;
  }
  // Relative links resolve against the last slash, so from "/docs" they would miss the directory.
  // The browser is sent to "/docs/" first.
  if (uri[strlen(uri) - 1] != '/') {
    std::string loc;
    // uri is decoded by now; escaping it again keeps a decoded line end or blank from breaking the
    // Location header.
    url_escape(loc, uri, true);
    mg_printf(c, "HTTP/1.1 301 Moved Permanently\r\nLocation: %s/\r\n%sContent-Length: 0\r\n\r\n", loc.c_str(), extra);
    return;
  }
  std::string index = path + "index.html";
  if (fs->st(index.c_str(), &size, &mtime) != 0) {
    mg_http_serve_file(c, hm, index.c_str(), opts);
    return;
  }
  std::string body = "<!DOCTYPE html><html><head><title>Index of ";
  html_escape(body, uri);
  body += "</title></head><body><h1>Index of ";
  html_escape(body, uri);
  body += "</h1><ul>";
  fs->ls(
      path.c_str(),
      [](const char* name, void* data) {
        auto* b = static_cast<std::string*>(data);
        *b += "<li><a href=\"";
        // The name is escaped twice over for two places: as a URL inside href, as HTML in the
        // visible text. "a b&c" becomes a%20b%26c in the link and a b&amp;c on the page.
        url_escape(*b, name);
        *b += "\">";
        html_escape(*b, name);
        *b += "</a></li>";
      },
      &body);
  body += "</ul></body></html>\n";
  std::string headers = std::string(extra) + "Content-Type: text/html; charset=utf-8\r\n";
  // The page is passed as an argument, not as the format, because its links contain percent signs
  // such as %20.
  mg_http_reply(c, 200, headers.c_str(), "%s", body.c_str());
}

void mg_ws_upgrade(mg_connection* c, mg_http_message* hm, const char* fmt, ...) {
  struct mg_str* key = mg_http_get_header(hm, "Sec-WebSocket-Key");
  // The bound keeps the text to be hashed short; a missing, empty or longer key gets a 400 and the
  // connection drains.
  if (key == nullptr || key->len == 0 || key->len > 64) {
    mg_http_reply(c, 400, "", "%s\n", "Bad Request");
    c->is_draining = 1;
    return;
  }
  static const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(key->buf, key->len);
  text += kGuid;
  unsigned char sha[20];
  mbedtls_sha1_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sha);
  // 20 hash bytes make 28 base64 characters, so with the terminator they fit into 32.
  char accept[32];
  mg_base64_encode(sha, sizeof(sha), accept, sizeof(accept));
  mg_printf(
      c,
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n",
      accept);
  // These are extra header lines, placed before the blank line that ends the head; each must bring
  // its own CRLF.
  if (fmt != nullptr) {
    va_list ap;
    va_start(ap, fmt);
    mg_vprintf(c, fmt, &ap);
    va_end(ap);
  }
  mg_send(c, "\r\n", 2);
  // Set before the event, and after the head is queued, so a handler may send frames from
  // MG_EV_WS_OPEN and they follow the 101. Back in mg_http_protocol the flag sends the remaining
  // bytes to ws_process.
  c->is_websocket = 1;
  mg_call(c, MG_EV_WS_OPEN, hm);
}

// Returns the size of the whole frame, 0 if more bytes are needed and -1 if it is refused. A
// masked frame of 5 bytes has a header of 2 + 4 and returns 11. The payload is neither copied nor
// unmasked.
long mg_ws_parse_frame(const unsigned char* buf, size_t len, mg_ws_frame* f) {
  memset(f, 0, sizeof(*f));
  if (len < 2) return 0;
  f->flags = buf[0];
  int op = buf[0] & 15;
  if ((buf[0] & 0x70) != 0) return -1;  // no extension is agreed
  if (!(op <= 2 || (op >= 8 && op <= 10))) return -1;
  f->masked = (buf[1] & 0x80) != 0;
  // Up to 125 this is the length itself; 126 means that 2 more bytes hold it, 127 that 8 do, high
  // byte first. A second byte of 0xFE followed by 01 00 is a masked frame of 256 bytes.
  uint64_t plen = buf[1] & 0x7f;
  size_t hl = 2;
  if (plen == 126) {
    if (len < 4) return 0;
    plen = (static_cast<uint64_t>(buf[2]) << 8) | buf[3];
    hl = 4;
  } else if (plen == 127) {
    if (len < 10) return 0;
    plen = 0;
    for (int i = 0; i < 8; i++) plen = (plen << 8) | buf[2 + i];
    hl = 10;
  }
  f->payload_len = plen;
  // Control frames must be short and unfragmented, which is why ws_process can handle each on its
  // own.
  if (op >= 8 && (plen > 125 || (buf[0] & 0x80) == 0)) return -1;
  // Refused from the header alone, before the payload is awaited. The bound also keeps hl + plen
  // from overflowing below.
  if (plen > MG_MAX_WS_MESSAGE_SIZE) return -1;
  if (f->masked) {
    if (len < hl + 4) return 0;
    memcpy(f->mask, buf + hl, 4);
    hl += 4;
  }
  f->header_len = hl;
  if (len < hl + plen) return 0;
  return static_cast<long>(hl + plen);
}

size_t mg_ws_send(mg_connection* c, const void* buf, size_t len, int op) {
  // Sized for the longest header: 2 bytes, 8 of length and 4 of mask.
  unsigned char header[14];
  size_t hl = 2;
  // The final bit is set each time, so a message goes out as one frame whatever its size.
  header[0] = static_cast<unsigned char>(0x80 | (op & 15));
  if (len < 126) {
    header[1] = static_cast<unsigned char>(len);
  } else if (len < 65536) {
    // 300 is 0x012C, so the bytes are 126, 01, 2C.
    header[1] = 126;
    header[2] = static_cast<unsigned char>(len >> 8);
    header[3] = static_cast<unsigned char>(len);
    hl = 4;
  } else {
    header[1] = 127;
    for (int i = 0; i < 8; i++) header[2 + i] = static_cast<unsigned char>(static_cast<uint64_t>(len) >> (56 - 8 * i));
    hl = 10;
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  if (c->is_client) {
    header[1] |= 0x80;
    mg_random(mask, sizeof(mask));
    memcpy(header + hl, mask, 4);
    hl += 4;
  }
  // Kept as an offset, not a pointer, because sending may move the buffer.
  size_t at = c->send.len;
  if (c->send.len + hl + len > MG_MAX_SEND_SIZE) {
    mg_error(c, "peer does not take its data");  // a frame is sent whole or not at all
    return 0;
  }
  if (!mg_send(c, header, hl) || !mg_send(c, buf, len)) return 0;
  if (c->is_client) {
    // Masks the copy in the send buffer, so the caller's data stays as it was.
    for (size_t i = 0; i < len; i++) c->send.buf[at + hl + i] ^= mask[i & 3];
  }
  // Counts the header as well, so an empty payload still gives a result other than the 0 of a
  // failure.
  return hl + len;
}
