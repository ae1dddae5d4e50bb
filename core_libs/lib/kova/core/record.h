// Records: the system's directory of service objects. A service publishes a
// pointer under a fixed name and any thread obtains it by name.
//
// How it works. One registry maps each name (copied on first use) to an
// entry {ready flag, data, holders}. Opening counts the caller as a holder,
// then waits outside the registry lock for the entry's ready bit, which
// create sets and nothing clears; so an open before the create blocks until
// it, and later opens return at once. An entry is removed only while nobody
// holds it.
#pragma once

// Creates the registry; called once by kova_init.
void kova_record_init(void);

// Publishes `data` under `name`; wakes every opener waiting for it. Crashes
// when the record already has data.
void kova_record_create(const char* name, void* data);
// Counts the caller as a holder and waits, without time-out, until the record
// has been created; returns its data.
void* kova_record_open(const char* name);
// One holder less; every close pairs with one open.
void kova_record_close(const char* name);
// False while any holder remains (the record stays); true once removed.
bool kova_record_destroy(const char* name);
// The entry exists: created, or only awaited by an opener.
bool kova_record_exists(const char* name);
