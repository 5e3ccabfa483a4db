/*
 * Connects the modules' error tables to OpenSSL's per-thread queue. Raising an error gives the
 * library a number and registers it on first use, then queues the reason with the function's name;
 * the process-wide registry, guarded by a mutex, later maps numbers and names back to codes. The
 * C++ half drains the queue into self-contained entries and pushes them back, which is how
 * snapshot and SetAside read or rearrange it.
 */
#include "core/errlib.h"

#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

std::mutex registry_mutex;

std::vector<ERRLIB_LIBRARY *> &registry() {
  // Never deleted, so look-ups made by static destructors at exit still find a live list.
  static auto *libraries = new std::vector<ERRLIB_LIBRARY *>;
  return *libraries;
}

void register_library(ERRLIB_LIBRARY *library) {
  std::lock_guard lock(registry_mutex);
  // Tested again under the lock, so two threads that arrive together list the library once.
  if (library->registered) return;
  registry().push_back(library);
  library->registered = 1;
}

ERRLIB_LIBRARY *find_library(int lib) {
  std::lock_guard lock(registry_mutex);
  for (ERRLIB_LIBRARY *library : registry())
    if (library->lib == lib) return library;
  return nullptr;
}

// OpenSSL may keep the file and function pointers it is given, so entries
// pushed back carry texts that live as long as the process.
const char *intern(const std::string &text) {
  static std::mutex mutex;
  static auto *texts = new std::set<std::string>;
  std::lock_guard lock(mutex);
  // Set nodes never move, so the pointer outlasts later insertions, and a repeated text costs no
  // new copy.
  return texts->insert(text).first->c_str();
}

const ERRLIB_FUNCTION *find_function(const ERRLIB_LIBRARY *library, int code) {
  for (const ERRLIB_FUNCTION *f = library->functions; f && f->name; ++f)
    if (f->code == code) return f;
  return nullptr;
}

int library_of(unsigned long code) { return ERR_GET_LIB(code); }

}  // namespace

extern "C" {

int ERRLIB_number(ERRLIB_LIBRARY *library) {
  // The number comes before registration because find_library matches on it; 0 means none assigned
  // yet.
  if (library->lib == 0) library->lib = ERR_get_next_error_library();
  if (!library->registered) register_library(library);
  return library->lib;
}

void ERRLIB_raise(ERRLIB_LIBRARY *library, int function, int reason,
                  const char *file, int line) {
  int lib = ERRLIB_number(library);
  const ERRLIB_FUNCTION *f = find_function(library, function);
  // ERR_new opens a fresh entry that the next two calls fill in, so it must come first. An unknown
  // function code still raises the error, only without a name.
  ERR_new();
  ERR_set_debug(file, line, f ? f->name : nullptr);
  ERR_set_error(lib, reason, nullptr);
}

void ERRLIB_load(ERRLIB_LIBRARY *library) {
  int lib = ERRLIB_number(library);
  if (!library->not_loaded) return;
  library->not_loaded = 0;
  size_t count = 0;
  for (const ERRLIB_REASON *r = library->reasons; r && r->text; ++r) ++count;
  // OpenSSL keeps pointers into the table until it is unloaded.
  auto *table = new ERR_STRING_DATA[count + 2]();
  size_t i = 0;
  if (library->name) table[i++] = {ERR_PACK(lib, 0, 0), library->name};
  // The first row of a code is the one in force, as for function names:
  // the queue would let a later row replace it.
  std::set<int> seen;
  for (const ERRLIB_REASON *r = library->reasons; r && r->text; ++r)
    if (seen.insert(r->code).second)
      table[i++] = {ERR_PACK(lib, 0, r->code), r->text};
  library->loaded = table;
  ERR_load_strings_const(table);
}

void ERRLIB_unload(ERRLIB_LIBRARY *library) {
  if (library->not_loaded || !library->loaded) return;
  // OpenSSL must let go of the rows before they are deleted.
  ERR_unload_strings(library->lib, library->loaded);
  delete[] library->loaded;
  library->loaded = nullptr;
  library->not_loaded = 1;
}

const char *ERRLIB_functionName(int lib, int function) {
  ERRLIB_LIBRARY *library = find_library(lib);
  if (!library) return nullptr;
  const ERRLIB_FUNCTION *f = find_function(library, function);
  return f ? f->name : nullptr;
}

int ERRLIB_functionCode(int lib, const char *name) {
  if (!name) return 0;
  ERRLIB_LIBRARY *library = find_library(lib);
  if (!library) return 0;
  for (const ERRLIB_FUNCTION *f = library->functions; f && f->name; ++f)
    if (std::strcmp(f->name, name) == 0) return f->code;
  return 0;
}

const char *ERRLIB_oldestFunction(void) {
  const char *function = nullptr;
  if (ERR_peek_error_all(nullptr, nullptr, &function, nullptr, nullptr) == 0)
    return nullptr;
  // Interned because the queue's own text may vanish once its entry is removed.
  return function && *function ? intern(function) : nullptr;
}

}  // extern "C"

namespace kavo::err {

// OpenSSL offers no walk over the whole queue, so it is drained and refilled oldest first, which
// restores the order but loses any marks.
std::vector<Entry> snapshot() {
  std::vector<Entry> entries = take();
  for (const Entry &e : entries) push(e);
  return entries;
}

std::vector<Entry> take() {
  std::vector<Entry> entries;
  for (;;) {
    const char *file = nullptr, *function = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    unsigned long code =
        ERR_get_error_all(&file, &line, &function, &data, &flags);
    if (code == 0) break;
    Entry e;
    e.code = code;
    e.file = file ? file : "";
    e.line = line;
    if (function && *function) {
      e.function_text = function;
      e.function = intern(function);
    }
    // Only with this flag is the data a readable string.
    if (data && (flags & ERR_TXT_STRING)) {
      e.data = data;
      e.has_data = true;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

void push(const Entry &entry) {
  ERR_new();
  ERR_set_debug(entry.file.empty() ? nullptr : intern(entry.file), entry.line,
                entry.function);
  int lib = library_of(entry.code);
  ERR_set_error(lib, ERR_GET_REASON(entry.code), nullptr);
  // Data attaches to the newest entry, so this must follow ERR_set_error, which clears it.
  if (entry.has_data) ERR_add_error_data(1, entry.data.c_str());
}

std::vector<Entry> SetAside::take_quietly() noexcept {
  try {
    return take();
  } catch (const std::bad_alloc &) {
    // Out of memory the entries drained so far are lost; the work then
    // runs over what is left.
    return {};
  }
}

void SetAside::put_back() noexcept {
  if (after_ == After::kDrop) ERR_clear_error();
  if (held_.empty()) return;
  try {
    // The work's entries are lifted off so the held ones can go in front: held A, B and newer C
    // end as A, B, C. After kDrop this list is empty.
    std::vector<Entry> newer = take();
    for (const Entry &e : held_) push(e);
    for (const Entry &e : newer) push(e);
  } catch (const std::bad_alloc &) {
    // Out of memory what the work queued stays, without what was held.
  }
}

}  // namespace kavo::err
