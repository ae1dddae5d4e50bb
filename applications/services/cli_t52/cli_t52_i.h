// What the device commands' files share.
#pragma once

#include "cli/cli_registry.h"
#include "kova/core/record.h"

// A record held open for a scope.
template <typename T>
class CliRecord {
 public:
  explicit CliRecord(const char* name) : name_(name), record_(static_cast<T*>(kova_record_open(name))) {}
  ~CliRecord() { kova_record_close(name_); }
  CliRecord(const CliRecord&) = delete;
  CliRecord& operator=(const CliRecord&) = delete;
  T* get() const { return record_; }

 private:
  const char* name_;
  T* record_;
};

// The eight commands that are always there.
void cli_device_commands_init(CliRegistry* registry);
// The commands that exist only while the debug flag is set.
void cli_debug_commands_add(CliRegistry* registry);
void cli_debug_commands_delete(CliRegistry* registry);
