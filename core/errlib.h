// The one helper through which every module raises errors.
//
// OpenSSL 3.0 has no function codes: the queue keeps a library and a reason
// per entry, plus the source file, line and a function name.  Each module of
// this system owns an error library: a number taken from OpenSSL on first
// use, a function-code table kept here (its names go to the queue as the
// entry's function) and a reason table loaded into OpenSSL.  Function names
// travel to peers in fault actors, so the tables' texts are part of the wire
// contract.
#ifndef KAVO_CORE_ERRLIB_H
#define KAVO_CORE_ERRLIB_H

#include <openssl/err.h>

#ifdef __cplusplus
extern "C" {
#endif

// One row of a function-code table: {code, name}; a table ends with {0, 0}.
typedef struct {
  int code;
  const char *name;
} ERRLIB_FUNCTION;

// One row of a reason table: {code, text}; a table ends with {0, 0}.
typedef struct {
  int code;
  const char *text;
} ERRLIB_REASON;

typedef struct ERRLIB_LIBRARY_st {
  const char *name;                  // library name loaded into OpenSSL, or 0
  const ERRLIB_FUNCTION *functions;  // kept here, never loaded into OpenSSL
  const ERRLIB_REASON *reasons;      // loaded into OpenSSL, or 0
  int lib;                           // 0 until first use
  int not_loaded;                    // 1 until the texts are loaded
  int registered;                    // known to the reverse look-ups
  ERR_STRING_DATA *loaded;           // the table handed to OpenSSL
} ERRLIB_LIBRARY;

#define ERRLIB_DEFINE(name, functions, reasons) \
  { (name), (functions), (reasons), 0, 1, 0, 0 }

// The library number, taken from OpenSSL (and the library registered for
// reverse look-ups) on first use.
int ERRLIB_number(ERRLIB_LIBRARY *library);

// Pushes {library, reason} with the function's name and the call site.
void ERRLIB_raise(ERRLIB_LIBRARY *library, int function, int reason,
                  const char *file, int line);

// Loads the reason texts (and the library name); a second call does nothing.
void ERRLIB_load(ERRLIB_LIBRARY *library);
// Unloads them so that a later load registers them again.
void ERRLIB_unload(ERRLIB_LIBRARY *library);

// The function name registered for a code of a library number; 0 if none.
const char *ERRLIB_functionName(int lib, int function);
// The function code of a name queued under a library number; 0 if unknown.
int ERRLIB_functionCode(int lib, const char *name);

// The function name of the oldest queued entry (static text), or 0.
const char *ERRLIB_oldestFunction(void);

#ifdef __cplusplus
}

#include <string>
#include <vector>

namespace kavo::err {

// One queue entry, copied out so that it survives the queue being drained.
struct Entry {
  unsigned long code = 0;
  std::string file;
  int line = 0;
  const char *function = nullptr;  // static text of a table, or null
  std::string function_text;       // the name as the queue held it
  std::string data;
  bool has_data = false;
};

// Where a helper that raises on its caller's behalf was called from.  As the
// helper's last parameter, defaulted (`kavo::err::Site at = {}`), it takes
// the caller's file and line, so a fault names the line that failed and not
// the helper's one line shared by every caller.
struct Site {
  const char *file;
  int line;
  constexpr Site(const char *f = __builtin_FILE(), int l = __builtin_LINE())
      : file(f), line(l) {}
};

// The thread's queue from oldest to newest, leaving the queue unchanged.
std::vector<Entry> snapshot();

// The thread's queue from oldest to newest, taken off it: the queue is
// left empty.  OpenSSL 3.0 cannot read marks, so marks go with it.
std::vector<Entry> take();

// Pushes an entry back onto the queue exactly as it was.
void push(const Entry &entry);

namespace detail {
inline const char *data_text(const char *text) { return text; }
inline const char *data_text(const std::string &text) { return text.c_str(); }
}  // namespace detail

// ERR_add_error_data(n, texts...) with the count taken from the call: the
// texts (C strings or std::string) become the newest entry's data.  With
// no texts it does nothing, so KAVO_FAIL can pass its optional texts here.
template <class... Texts>
void add_data(const Texts &...texts) {
  if constexpr (sizeof...(Texts) > 0)
    ERR_add_error_data(static_cast<int>(sizeof...(Texts)),
                       detail::data_text(texts)...);
}

// A mark on the thread's queue for a scope: what is raised after it is
// dropped when the scope ends (ERR_pop_to_mark), unless keep() was called
// (ERR_clear_last_mark: the entries stay, the mark goes).  No error text
// may be built while a mark is set (see the platform notes).
class Mark {
 public:
  Mark() { ERR_set_mark(); }
  ~Mark() { drop(); }
  Mark(const Mark &) = delete;
  Mark &operator=(const Mark &) = delete;
  // Drops what was raised since the mark, now.
  void drop() {
    if (set_) ERR_pop_to_mark();
    set_ = false;
  }
  // Keeps what was raised since the mark and removes the mark.
  void keep() {
    if (set_) ERR_clear_last_mark();
    set_ = false;
  }

 private:
  bool set_ = true;
};

// Runs a piece of work over an empty queue.  What was queued when the
// scope began is set aside, and put back when it ends in front of what
// the work queued (After::kKeep) or instead of it (After::kDrop).  For
// work that reads the queue as its own: OpenSSL's TLS calls do
// (SSL_get_error takes any queued entry for a failure of the call), so
// every TLS read, write and handshake runs in one.  Marks on the entries
// set aside are lost (OpenSSL 3.0 cannot read them): a Mark must not span
// such a scope while entries are queued.
class SetAside {
 public:
  enum class After { kKeep, kDrop };
  explicit SetAside(After after = After::kKeep) : after_(after) {
    if (ERR_peek_error() != 0) held_ = take_quietly();
  }
  ~SetAside() { put_back(); }
  SetAside(const SetAside &) = delete;
  SetAside &operator=(const SetAside &) = delete;

 private:
  static std::vector<Entry> take_quietly() noexcept;
  void put_back() noexcept;

  After after_;
  std::vector<Entry> held_;
};

}  // namespace kavo::err
#endif

#endif
