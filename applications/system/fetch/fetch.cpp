/*
 * Runs one HTTP download and shows it on the calling thread's standard output. The client's
 * callbacks do not print: they put text and body bytes into a stream buffer and progress into a
 * message queue, and print_until_done empties both until the client has finished. With a path
 * given, the body goes straight to the file and the buffer carries just error text. Whether a file
 * sink exists selects between these two modes throughout.
 */
#include "fetch/fetch.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cli/args.h"
#include "cli/cli_command.h"
#include "kova/core/check.h"
#include "kova/core/message_queue.h"
#include "kova/core/stream_buffer.h"
#include "kova/core/thread.h"
#include "toolbox/fetch/fetch_client.h"
#include "toolbox/fetch/fetch_file_save.h"

namespace {

constexpr size_t kOutputSize = 4096;
// Updates beyond this many waiting ones are discarded by on_status.
constexpr uint32_t kProgressQueueSize = 10;
// Also sets the pace of the print loop: the spinner moves and the output is looked at about every
// 200 ms when no progress comes.
constexpr uint32_t kProgressWaitMs = 200;
constexpr uint32_t kOutputSendWaitMs = 1000;
constexpr size_t kPrintPiece = 256;
constexpr size_t kBytesShownPlain = 2048;
constexpr int kBarWidth = 20;
constexpr char kSpinner[] = {'|', '/', '-', '\\'};

// Lives on fetch_url's stack and is the context of the client's callbacks, so fetch_url must not
// return before the client is freed.
struct FetchCommand {
  FetchClient* client;
  // Null when the response is printed instead of saved.
  FetchFileSave* sink;
  KovaStreamBuffer* output;
  KovaMessageQueue* progress;
  // Set from the callbacks and read by fetch_url after the print loop, where it decides whether
  // the file is kept.
  volatile bool error;
};

// Into the console's buffer, waiting for the printer to make room.
void put_output(FetchCommand* command, const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // A send may take part of the data, or none when the second runs out; the loop then tries
    // again with the rest. It ends only if print_until_done keeps emptying the buffer.
    const size_t sent = kova_stream_buffer_send(command->output, p, size, kOutputSendWaitMs);
    p += sent;
    size -= sent;
  }
}

void on_error_text(FetchCommand* command, const char* text) {
  command->error = true;
  std::string line = std::string("\033[31mError: \033[0m") + text + "\r\n";
  put_output(command, line.data(), line.size());
}

void on_raw_data(const uint8_t* data, size_t length, void* context) {
  auto* command = static_cast<FetchCommand*>(context);
  if (command->sink == nullptr) {
    put_output(command, data, length);
    return;
  }
  // After the first error the rest of the body is ignored, so a failed write is reported once.
  if (command->error || length == 0) return;
  if (!fetch_file_save_write(command->sink, data, length)) {
    on_error_text(command, "Failed to write all data to file");
    // Ends the download early, since the file can no longer be whole.
    fetch_client_forced_done(command->client);
  }
}

void on_header(const char* header, size_t length, void* context) {
  auto* command = static_cast<FetchCommand*>(context);
  if (command->sink == nullptr) put_output(command, header, length);
}

void on_error(const char* text, void* context) { on_error_text(static_cast<FetchCommand*>(context), text); }

void on_status(size_t total, size_t received, uint32_t speed, void* context) {
  auto* command = static_cast<FetchCommand*>(context);
  // Without a sink no progress is queued, so the bar does not mix with the printed response.
  if (command->sink == nullptr) return;
  FetchClientStatus status{total, received, speed};
  // Does not wait: when the queue is full the update is lost rather than the download held up.
  kova_message_queue_put(command->progress, &status, 0);
}

// Text as it is; other control bytes shown as hex.
void print_bytes(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; i++) {
    const uint8_t b = data[i];
    // Bytes from 16 up go out unchanged, 27 among them, as do line feed and carriage return. The
    // others below 16 are shown in hex, so a tab appears as " [09] ".
    if (b == 10 || b == 13 || b >= 16) {
      putchar(b);
    } else {
      printf(" [%02x] ", b);
    }
  }
}

void print_progress(const FetchClientStatus& s) {
  const double speed = s.speed_bytes_per_sec / 1024.0;
  // A total of 0 has no percentage, so just the amount received is shown; returning here also
  // avoids a division by zero below.
  if (s.total_download_size == 0) {
    printf("\033[42m\033[30m\rDownloaded: \033[0m%8.2fkB/s, Total: %zukB        ", speed,
           s.received_download_size / 1024);
    return;
  }
  // Widened before the multiplication: 50000000 bytes times 100 is 5000000000, too much for a
  // 32-bit size_t.
  const int percent =
      static_cast<int>(static_cast<unsigned long long>(s.received_download_size) * 100 / s.total_download_size);
  // A total of 2048 is still shown in bytes; 2049 is shown as 2kB, because the division rounds
  // down.
  const bool plain = s.total_download_size < kBytesShownPlain + 1;
  const size_t unit = plain ? 1 : 1024;
  const char* unit_text = plain ? "B" : "kB";
  char bar[kBarWidth + 1];
  // Each of the 20 cells stands for 5 percent: at 47 percent, 47 / 5 gives 9 filled cells.
  for (int i = 0; i < kBarWidth; i++) bar[i] = i < percent / 5 ? '=' : ' ';
  bar[kBarWidth] = '\0';
  printf("\033[42m\033[30m\rDownloaded: [%3d%%]\033[0m [%s] %8.2f kB/s, %zu%s/%zu%s        ", percent, bar, speed,
         s.received_download_size / unit, unit_text, s.total_download_size / unit, unit_text);
}

// Prints until the client is done and its output is shown.
void print_until_done(FetchCommand* command) {
  bool waiting_shown = false;
  bool anything = false;
  size_t spin = 0;
  FetchClientStatus status;
  uint8_t piece[kPrintPiece];
  // Being done is not enough: bytes the callbacks left in the buffer, such as a last error line,
  // must still be printed.
  while (!fetch_client_is_processing_done(command->client) || kova_stream_buffer_bytes_available(command->output) > 0) {
    if (kova_message_queue_get(command->progress, &status, kProgressWaitMs) == KovaStatusOk) {
      anything = true;
      waiting_shown = false;
      print_progress(status);
      fflush(stdout);
      continue;
    }
    const bool output = kova_stream_buffer_bytes_available(command->output) > 0;
    if (output && waiting_shown) {
      // Blanks the "Waiting..." line, which ends without a line break, so that the output does not
      // start in the middle of it.
      printf("\r                      \r");
      waiting_shown = false;
    }
    anything = anything || output;
    // The spinner runs only until the first progress or output; after that a pause in the download
    // leaves the screen as it is.
    if (!anything) {
      printf("\rWaiting... %c", kSpinner[spin++ % sizeof(kSpinner)]);
      fflush(stdout);
      waiting_shown = true;
      continue;
    }
    // Empties the buffer without waiting, in pieces of up to 256 bytes, which also makes room for
    // a callback blocked in put_output.
    size_t n;
    while ((n = kova_stream_buffer_receive(command->output, piece, sizeof(piece), 0)) > 0) print_bytes(piece, n);
    fflush(stdout);
  }
}

}  // namespace

bool fetch_url(PipeSide* pipe, const char* url_text, KovaString* args, void*) {
  kova_check(url_text != nullptr && args != nullptr);
  std::string url = strstr(url_text, "://") != nullptr ? url_text : std::string("http://") + url_text;
  kova_string_trim(args, " \t\r\n");
  const bool to_file = !kova_string_empty(args);
  const char* path = kova_string_get_cstr(args);
  // A console over the network may not replace what the device trusts.
  if (to_file && cli_trust_refused(pipe, path, TrustFilesUseContent)) return false;
  FetchCommand command{};
  if (to_file) {
    // The file is opened before the client exists, so a bad path ends the command without any
    // network traffic.
    command.sink = fetch_file_save_alloc(path);
    if (command.sink == nullptr) {
      printf("\033[31mError: Failed to open file %s\r\n\033[0m", path);
      return false;
    }
  }
  command.client = fetch_client_alloc();
  command.output = kova_stream_buffer_alloc(kOutputSize, 1);
  command.progress = kova_message_queue_alloc(kProgressQueueSize, sizeof(FetchClientStatus));
  // The context and all callbacks are in place before the run starts, since they may be called
  // from then on.
  fetch_client_set_context(command.client, &command);
  fetch_client_set_callback_raw_data(command.client, on_raw_data);
  fetch_client_set_callback_header(command.client, on_header);
  fetch_client_set_callback_error(command.client, on_error);
  fetch_client_set_callback_status(command.client, on_status);
  fetch_client_run(command.client, url.c_str());
  print_until_done(&command);
  printf("\r\n");
  bool saved = false;
  if (command.sink != nullptr) {
    if (command.error) {
      // The partial file is removed, so what stays on the disk under this path comes from a
      // download without errors.
      fetch_file_save_remove(command.sink);
      printf("\33[31mError: Failed to save file to %s\r\n\33[0m", path);
    } else {
      printf("\033[32mFile successfully saved to %s\r\n\033[0m", path);
      saved = true;
    }
    fetch_file_save_free(command.sink);
  }
  fflush(stdout);
  // The client goes before the buffer and the queue, because its callbacks write to them.
  fetch_client_free(command.client);
  kova_stream_buffer_free(command.output);
  kova_message_queue_free(command.progress);
  return saved;
}

void fetch_command(PipeSide* pipe, KovaString* args, void* context) {
  KovaStringPtr url(kova_string_alloc());
  if (!args_read_string_and_trim(args, url.get())) {
    printf("Usage:\r\n");
    printf(
        "fetch <url> [path]: url an http:// or https:// address (host[:port]/path), path a file under /ext or "
        "/bkp to save the response to\r\n");
    return;
  }
  // The address has been taken off `args`, so the rest is the path, or empty for printing. The
  // result is not needed here, as fetch_url prints its own messages.
  fetch_url(pipe, kova_string_get_cstr(url.get()), args, context);
}

bool fetch_download_file(const char* url, const char* path) {
  kova_check(url != nullptr && path != nullptr);
  // fetch_url trims its argument in place, so it gets a string of its own instead of the caller's
  // text.
  KovaStringPtr copy(kova_string_alloc_set_str(path));
  return fetch_url(nullptr, url, copy.get(), nullptr);
}
