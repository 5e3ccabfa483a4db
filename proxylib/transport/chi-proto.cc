#include "proxylib/transport/chi-proto.h"

#include <assert.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <climits>
#include <new>

#include "core/check.h"
#include "core/cursor.h"
#include "core/platform.h"
#include "core/util_err.h"
#include "proxylib/transport/bio_dlsocket.h"

struct CHI_st {
  int chi_wip = 0;    // this side has started a message and not ended it
  int chi_wfin = 0;   // the end chunk is being written
  int chi_wdone = 0;  // this side's writing turn is over
  int chi_rip = 0;    // a code has been read and its chunks are not all read
  int chi_rdone = 0;  // the peer's writing turn is over
  BIO *bio = nullptr;
  int chi_proto = 0;
  int chi_role = -1;  // -1 not negotiated, 0 client, 1 server
  int chi_broken = 0;
  unsigned int read_code = 0;  // code of the message being read
  size_t max_message = CHI_DEFAULT_MAX_MESSAGE_SIZE;
  // A chunk's length word and data leave in one write: half the system
  // calls, and the peer never wakes for a bare length word.  Where the
  // chain cannot take a vectored write (TLS), they are gathered here.
  unsigned char *staging = nullptr;
  size_t staging_size = 0;
  // Bytes read from the chain but not yet consumed: words gathered ahead
  // and whatever the chain already held behind them.  Reads wait only for
  // the bytes the protocol says must follow, so nothing here is ever
  // waited for beyond what the peer has sent.
  unsigned char *ahead = nullptr;
  size_t ahead_size = 0;
  kavo::Cursor unread;  // the unconsumed bytes inside ahead
};

namespace {

constexpr int kRoleNone = -1;
constexpr int kRoleClient = 0;
constexpr int kRoleServer = 1;
constexpr size_t kWordSize = 4;
constexpr long kWord = static_cast<long>(kWordSize);

// The highest code each version allows and the reason that refuses more.
struct VersionLimit {
  unsigned int max_code;
  int reason;
};
constexpr VersionLimit kLimits[] = {
    {5, UTIL_R_ILLEGAL_MESSAGE_CODE_FOR_PROTOCOL_0},
    {7, UTIL_R_ILLEGAL_MESSAGE_CODE_FOR_PROTOCOL_1},
    {9, UTIL_R_ILLEGAL_MESSAGE_CODE_FOR_PROTOCOL_2},
    {10, UTIL_R_ILLEGAL_MESSAGE_CODE_FOR_PROTOCOL_3},
};

bool is_streamed(unsigned int code) {
  return code == CHI_CODE_HUGE_SOAP || code == CHI_CODE_ATTACHMENT;
}

// Whether a message with this code leaves its writer's turn open: streamed
// parts always; in version 3 a signed message or fault is followed by the
// HTTP headers message, which ends the turn.
bool leaves_turn_open(int proto, unsigned int code) {
  if (is_streamed(code)) return true;
  return proto >= 3 &&
         (code == CHI_CODE_SIGNED_MESSAGE || code == CHI_CODE_FAULT_XML);
}

void put_word(unsigned char out[kWordSize], uint32_t value) {
  kavo::Writer(out, kWordSize).put_u32(value);
}

long broken(CHI *chi, int function, int reason, kavo::err::Site at = {}) {
  ERR_UTIL_error(function, reason, at.file, at.line);
  chi->chi_broken = 1;
  return -1;
}

// A null or broken connection refuses every call without marking anything.
bool usable(CHI *chi, int function, kavo::err::Site at = {}) {
  if (chi == nullptr)
    return KAVO_FAIL(false, ERR_UTIL_error(function, UTIL_R_INVALID_CHI_CONTEXT,
                                           at.file, at.line));
  if (chi->chi_broken)
    return KAVO_FAIL(
        false, ERR_UTIL_error(function, UTIL_R_CHI_IS_DONE, at.file, at.line));
  return true;
}

// Reading goes through a read-ahead buffer.  Each read of the chain is one
// operation of the deadline filter that waits only for the bytes the
// protocol needs next (so its time-out covers exactly those) and also takes
// whatever the chain already holds behind them.  Nothing is ever waited for
// beyond what the peer must still send, so a turn's end is never overrun.
// Other chains are read with BIO_read, which returns what is there.

constexpr size_t kAheadSmall = 16 * 1024;   // words and small chunks
constexpr size_t kAheadLarge = 256 * 1024;  // once chunks outgrow it

// Reads at least need and at most room bytes into buf; false when the
// chain fails first, with *got the bytes that did arrive.
bool read_span(CHI *chi, unsigned char *buf, size_t need, size_t room,
               size_t *got) {
  *got = 0;
  if (BIO_method_type(chi->bio) == BIO_TYPE_DLSOCKET) {
    // Both sizes are at most the read-ahead buffer's: they fit an int.
    DLSOCKET_SPAN span = {buf, static_cast<int>(need), static_cast<int>(room)};
    long n = BIO_dlsocket_read_span(chi->bio, &span);
    if (n < span.min) return false;  // the filter reports no partial count
    *got = static_cast<size_t>(n);
    return true;
  }
  while (*got < need) {
    int n = BIO_read(chi->bio, buf + *got, static_cast<int>(room - *got));
    if (n <= 0) return false;
    *got += static_cast<size_t>(n);
  }
  return true;
}

// A read-ahead buffer of at least size bytes, its content kept.
bool ensure_ahead(CHI *chi, size_t size, int function) {
  if (chi->ahead_size >= size) return true;
  size_t offset = chi->unread.data() - chi->ahead;
  auto *grown = static_cast<unsigned char *>(OPENSSL_realloc(chi->ahead, size));
  if (grown == nullptr) {
    broken(chi, function, UTIL_R_MALLOC_FAILURE);
    return false;
  }
  chi->ahead = grown;
  chi->ahead_size = size;
  chi->unread = kavo::Cursor(grown + offset, chi->unread.left());
  return true;
}

// Moves what is left to the front of the buffer and reads more behind it,
// waiting for need bytes at most.  item counts the bytes of the item being
// read that were already taken out: a chain that fails before any byte of
// the item gives failure_reason, one that fails midway "short read".
bool refill(CHI *chi, size_t need, size_t item, int function,
            int failure_reason) {
  size_t kept = chi->unread.left();
  memmove(chi->ahead, chi->unread.data(), kept);
  size_t got = 0;
  bool ok =
      read_span(chi, chi->ahead + kept, std::min(need, chi->ahead_size - kept),
                chi->ahead_size - kept, &got);
  chi->unread = kavo::Cursor(chi->ahead, kept + got);
  if (!ok)
    broken(chi, function,
           item + kept + got ? UTIL_R_SHORT_READ : failure_reason);
  return ok;
}

// Copies up to len buffered bytes out (or drops them when out is null);
// the count.
size_t take_ahead(CHI *chi, unsigned char *out, size_t len) {
  kavo::Cursor taken;
  chi->unread.bytes(std::min(len, chi->unread.left()), &taken);
  if (out != nullptr && !taken.empty()) memcpy(out, taken.data(), taken.left());
  return taken.left();
}

// Reads exactly len bytes of a body into buf, or with a null buf reads and
// drops them in the read-ahead buffer; false broken.
bool read_payload(CHI *chi, unsigned char *buf, size_t len, int function,
                  int failure_reason) {
  auto at = [buf](size_t offset) { return buf ? buf + offset : nullptr; };
  size_t have = take_ahead(chi, buf, len);
  size_t size = len - have > kAheadSmall ? kAheadLarge : kAheadSmall;
  if (have < len && !ensure_ahead(chi, size, function)) return false;
  while (have < len) {
    if (!refill(chi, len - have, have, function, failure_reason)) return false;
    have += take_ahead(chi, at(have), len - have);
  }
  return true;
}

// Reads one word; false broken.
bool read_word(CHI *chi, uint32_t *value, int function, int failure_reason) {
  if (!ensure_ahead(chi, kAheadSmall, function)) return false;
  size_t have = chi->unread.left();
  if (have < kWordSize &&
      !refill(chi, kWordSize - have, 0, function, failure_reason))
    return false;
  return chi->unread.u32(value);
}

bool write_exact(CHI *chi, const void *buf, size_t len, int function,
                 int failure_reason) {
  auto *p = static_cast<const unsigned char *>(buf);
  size_t done = 0;
  while (done < len) {
    int want = static_cast<int>(std::min<size_t>(len - done, INT_MAX));
    int n = BIO_write(chi->bio, p + done, want);
    if (n <= 0) {
      broken(chi, function, done ? UTIL_R_SHORT_WRITE : failure_reason);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_word(CHI *chi, uint32_t value, int function, int failure_reason) {
  unsigned char word[kWordSize];
  put_word(word, value);
  return write_exact(chi, word, sizeof word, function, failure_reason);
}

// Negotiation.  Each returns the 4 bytes of the offer, or -1 broken.
long proto_init_client(CHI *chi) {
  constexpr int f = UTIL_F_CHI_PROTO_INIT;
  constexpr int r = UTIL_R_CANNOT_NEGOTIATE_PROTOCOL_VERSION;
  uint32_t answer = 0;
  if (!write_word(chi, CHI_PROTOCOL_VERSION, f, r) ||
      !read_word(chi, &answer, f, r))
    return -1;
  if (answer > CHI_PROTOCOL_VERSION)
    return broken(chi, f, UTIL_R_UNSUPPORTED_CHI_PROTOCOL_VERSION);
  chi->chi_proto = static_cast<int>(answer);
  chi->chi_role = kRoleClient;
  return kWord;
}

long proto_init_server(CHI *chi) {
  constexpr int f = UTIL_F_CHI_PROTO_INIT;
  constexpr int r = UTIL_R_CANNOT_NEGOTIATE_PROTOCOL_VERSION;
  uint32_t offer = 0;
  if (!read_word(chi, &offer, f, r)) return -1;
  if (offer & 0x80000000u)
    return broken(chi, f, UTIL_R_UNSUPPORTED_CHI_PROTOCOL_VERSION);
  uint32_t version = std::min<uint32_t>(offer, CHI_PROTOCOL_VERSION);
  if (!write_word(chi, version, f, r)) return -1;
  chi->chi_proto = static_cast<int>(version);
  chi->chi_role = kRoleServer;
  return kWord;
}

// Negotiates in the given role if not yet done; the bytes it counted, or -1
// with "cannot initialize chi protocol" under function.
long ensure_negotiated(CHI *chi, int role, int function) {
  if (chi->chi_role != kRoleNone) return 0;
  long n =
      role == kRoleClient ? proto_init_client(chi) : proto_init_server(chi);
  if (n < 0)
    return broken(chi, function, UTIL_R_CANNOT_INITIALIZE_CHI_PROTOCOL);
  return n;
}

bool code_allowed(CHI *chi, unsigned int code, int function) {
  if (chi->chi_proto < 0 || chi->chi_proto > CHI_PROTOCOL_VERSION) {
    broken(chi, function, UTIL_R_PROTOCOL_VERSION_NOT_IMPLEMENTED);
    return false;
  }
  const VersionLimit &limit = kLimits[chi->chi_proto];
  if (code > limit.max_code) {
    broken(chi, function, limit.reason);
    return false;
  }
  return true;
}

// The length word of the next chunk of the message being read: 0 ends the
// message.  Lengths above the chunk limit (a top-bit word included) break
// the connection; -1.
long read_chunk_length(CHI *chi, int function, int failure_reason) {
  if (!chi->chi_rip) return broken(chi, function, UTIL_R_READ_NOT_IN_PROGRESS);
  uint32_t length = 0;
  if (!read_word(chi, &length, function, failure_reason)) return -1;
  if (length > CHI_READ_CHUNK_MAX)
    return broken(chi, function, UTIL_R_CHI_MAX_MESSAGE_SIZE_EXCEEDED);
  if (length == 0) chi->chi_rip = 0;
  return static_cast<long>(length);
}

// Reads a code word, checks it and moves the read state; bytes or -1.
long read_code_word(CHI *chi, unsigned int *code, int function,
                    int failure_reason) {
  uint32_t value = 0;
  if (!read_word(chi, &value, function, failure_reason)) return -1;
  if (!code_allowed(chi, value, function)) return -1;
  chi->read_code = value;
  chi->chi_rip = 1;
  if (!leaves_turn_open(chi->chi_proto, value)) chi->chi_rdone = 1;
  *code = value;
  return kWord;
}

// Before the server writes its answer it reads and discards what is left
// of the client's turn, so that it may answer early without leaving the
// client blocked on a full pipe.  The discarded bytes pass through the
// read-ahead buffer only: request threads may run on small stacks.
long drain_client_turn(CHI *chi) {
  constexpr int f = UTIL_F_CHI_READ_CHUNK;
  constexpr int r = UTIL_R_CANNOT_SEND_CHI_MESSAGE;
  long total = 0;
  while (chi->chi_rip || !chi->chi_rdone) {
    if (!chi->chi_rip) {
      unsigned int code = 0;
      if (read_code_word(chi, &code, f, r) < 0) return -1;
      total += kWord;
      continue;
    }
    long length = read_chunk_length(chi, f, r);
    if (length < 0) return -1;
    if (length > 0 &&
        !read_payload(chi, nullptr, static_cast<size_t>(length), f, r))
      return -1;
    total += kWord + length;
  }
  return total;
}

// Frames leave several to one write: a length word never leaves alone (the
// peer would wake for 4 bytes), and a streamed body costs few system calls.
constexpr size_t kFramesPerWrite = 4;
constexpr size_t kFrameMax = kWordSize + CHI_WRITE_CHUNK_MAX;
constexpr size_t kStagingMax = kFramesPerWrite * kFrameMax;

bool ensure_staging(CHI *chi, size_t size) {
  if (chi->staging_size >= size) return true;
  size = std::max(size, std::min(2 * chi->staging_size, kStagingMax));
  auto *grown =
      static_cast<unsigned char *>(OPENSSL_realloc(chi->staging, size));
  if (grown == nullptr) return false;
  chi->staging = grown;
  chi->staging_size = size;
  return true;
}

// Over the deadline filter on a plain socket, frames leave as one vectored
// write of their length words and the caller's data, with no copy.  The
// frames per write and so the bytes under each operation's time-out are
// those of the gathered writes.  The bytes written, or -2 before any byte
// when the chain cannot take a vector.
long write_frames_vectored(CHI *chi, const unsigned char *data, size_t length) {
  constexpr int f = UTIL_F_CHI_WRITE_CHUNK;
  long total = 0;
  unsigned char words[kFramesPerWrite][kWordSize];
  iovec iov[2 * kFramesPerWrite];
  static_assert(2 * kFramesPerWrite <= DLSOCKET_VEC_MAX);
  while (length > 0) {
    int count = 0;
    size_t bytes = 0;
    for (size_t i = 0; i < kFramesPerWrite && length > 0; ++i) {
      size_t chunk = std::min<size_t>(length, CHI_WRITE_CHUNK_MAX);
      put_word(words[i], static_cast<uint32_t>(chunk));
      iov[count++] = {words[i], kWordSize};
      iov[count++] = {const_cast<unsigned char *>(data), chunk};
      bytes += kWordSize + chunk;
      data += chunk;
      length -= chunk;
    }
    DLSOCKET_VEC vec = {iov, count};
    long n = BIO_dlsocket_write_vec(chi->bio, &vec);
    if (n == -2 && total == 0) return -2;
    if (n != static_cast<long>(bytes))
      return broken(
          chi, f, n > 0 ? UTIL_R_SHORT_WRITE : UTIL_R_CANNOT_SEND_CHI_MESSAGE);
    total += n;
  }
  return total;
}

// Writes body data as chunks of at most the write limit, or with a zero
// length (only inside CHI_writeFinish) the end of the message.
long write_body(CHI *chi, const unsigned char *data, size_t length) {
  constexpr int f = UTIL_F_CHI_WRITE_CHUNK;
  constexpr int r = UTIL_R_CANNOT_SEND_CHI_MESSAGE;
  if (!chi->chi_wip) return broken(chi, f, UTIL_R_WRITE_NOT_IN_PROGRESS);
  if (length == 0 && !chi->chi_wfin) return 0;
  ERR_clear_error();
  long total = 0;
  if (chi->chi_role == kRoleServer) {
    total = drain_client_turn(chi);
    if (total < 0) return -1;
  }
  if (length == 0) {
    if (!write_word(chi, 0, f, r)) return -1;
    chi->chi_wip = 0;
    return total + kWord;
  }
  if (BIO_method_type(chi->bio) == BIO_TYPE_DLSOCKET) {
    long n = write_frames_vectored(chi, data, length);
    if (n != -2) return n < 0 ? -1 : total + n;
  }
  // Room for the whole body, or for several whole frames: the cut into
  // chunks stays that of the write limit whatever the staging holds.
  size_t frames = (length + CHI_WRITE_CHUNK_MAX - 1) / CHI_WRITE_CHUNK_MAX;
  if (!ensure_staging(chi, std::min(kStagingMax, length + frames * kWordSize)))
    return broken(chi, f, UTIL_R_MALLOC_FAILURE);
  while (length > 0) {
    size_t staged = 0;
    for (;;) {
      size_t chunk = std::min<size_t>(length, CHI_WRITE_CHUNK_MAX);
      if (chunk == 0 || chi->staging_size - staged < kWordSize + chunk) break;
      put_word(chi->staging + staged, static_cast<uint32_t>(chunk));
      memcpy(chi->staging + staged + kWordSize, data, chunk);
      staged += kWordSize + chunk;
      data += chunk;
      length -= chunk;
    }
    if (!write_exact(chi, chi->staging, staged, f, r)) return -1;
    total += static_cast<long>(staged);
  }
  return total;
}

// Room for need bytes plus a terminating NUL in *buffer of *capacity
// bytes.  Growth is geometric (capped at the message cap when one applies)
// when the caller keeps the capacity, exact otherwise.
bool reserve(unsigned char **buffer, size_t *capacity, size_t need, size_t cap,
             bool geometric) {
  if (need < *capacity) return true;
  size_t wanted = need + 1;
  if (geometric) {
    size_t doubled = *capacity > SIZE_MAX / 2 ? SIZE_MAX : *capacity * 2;
    wanted = std::max(wanted,
                      std::min(doubled, cap == SIZE_MAX ? SIZE_MAX : cap + 1));
  }
  auto *grown = static_cast<unsigned char *>(OPENSSL_realloc(*buffer, wanted));
  if (grown == nullptr) return false;
  *buffer = grown;
  *capacity = wanted;
  return true;
}

void release(unsigned char **buffer, size_t *length) {
  OPENSSL_free(*buffer);
  *buffer = nullptr;
  *length = 0;
}

// Appends the next chunk of a message read whole; kWord at its end.
long read_chunk_into(CHI *chi, unsigned char **buffer, size_t *length,
                     size_t *capacity, bool geometric) {
  constexpr int f = UTIL_F_CHI_READ_CHUNK;
  constexpr int r = UTIL_R_CANNOT_RECEIVE_CHI_MESSAGE;
  long chunk = read_chunk_length(chi, f, r);
  if (chunk <= 0) return chunk < 0 ? -1 : kWord;
  size_t n = static_cast<size_t>(chunk);
  // Attachments are only ever streamed; every other message read whole,
  // the SOAP part of code 6 included, stays under the cap.
  size_t cap =
      chi->read_code == CHI_CODE_ATTACHMENT ? SIZE_MAX : chi->max_message;
  if (n > cap || *length > cap - n)
    return broken(chi, f, UTIL_R_CHI_MAX_MESSAGE_SIZE_EXCEEDED);
  if (!reserve(buffer, capacity, *length + n, cap, geometric))
    return broken(chi, f, UTIL_R_MALLOC_FAILURE);
  if (!read_payload(chi, *buffer + *length, n, f, r)) return -1;
  *length += n;
  (*buffer)[*length] = 0;
  return kWord + chunk;
}

// The client's turn ends when it starts reading: an open message is
// finished, and a client that has not ended its turn sends an empty
// code-1 message.
long end_client_turn(CHI *chi) {
  long total = 0;
  if (chi->chi_wip) {
    long n = CHI_writeFinish(chi);
    if (n < 0) return -1;
    total += n;
  }
  if (!chi->chi_wdone) {
    long n = CHI_write(chi, CHI_CODE_END_OR_ERROR, nullptr, 0);
    if (n < 0) return -1;
    total += n;
  }
  return total;
}

}  // namespace

extern "C" {

CHI *CHI_init(BIO *bio) {
  CHI *chi = new (std::nothrow) CHI_st;
  if (chi == nullptr)
    return KAVO_FAIL(nullptr, UTILerr(UTIL_F_CHI_INIT, UTIL_R_MALLOC_FAILURE));
  chi->bio = bio;
  return chi;
}

void CHI_free(CHI *chi) {
  if (chi == nullptr) return;
  BIO_free_all(chi->bio);
  OPENSSL_free(chi->staging);
  OPENSSL_free(chi->ahead);
  delete chi;
}

BIO *CHI_peekBio(CHI *chi) { return chi ? chi->bio : nullptr; }

int CHI_endPeerTurn(CHI *chi) {
  if (chi == nullptr || chi->chi_role != kRoleServer || chi->chi_wip) return 0;
  chi->chi_rip = 0;
  chi->chi_rdone = 1;
  // A failed read left the TLS layer waiting for bytes, not broken: the
  // answer can still go out.  A broken write side fails again on its own.
  chi->chi_broken = 0;
  return 1;
}

int CHI_yieldTurn(CHI *chi) {
  if (chi == nullptr || chi->chi_role != kRoleClient || chi->chi_rip ||
      chi->chi_rdone)
    return 0;
  chi->chi_wip = 0;
  chi->chi_wdone = 1;
  // A write that failed because the server stopped reading left the
  // socket's received bytes, the answer among them, readable.
  chi->chi_broken = 0;
  return 1;
}

int CHI_setMaxMessageSize(CHI *chi, size_t max) {
  if (chi == nullptr)
    return KAVO_FAIL(0, UTILerr(UTIL_F_CHI_INIT, UTIL_R_INVALID_CHI_CONTEXT));
  chi->max_message = max;
  return 1;
}

int CHI_getProtocolVersion(CHI *chi) {
  constexpr int f = UTIL_F_CHI_GET_PROTOCOL_VERSION;
  if (!usable(chi, f)) return -1;
  if (ensure_negotiated(chi, kRoleClient, f) < 0) return -1;
  assert(chi->chi_proto >= 0 && chi->chi_proto <= CHI_PROTOCOL_VERSION);
  return chi->chi_proto;
}

long CHI_writeCode(CHI *chi, unsigned int code) {
  constexpr int f = UTIL_F_CHI_WRITE_CODE;
  if (!usable(chi, f)) return -1;
  if (chi->chi_wip) return broken(chi, f, UTIL_R_WRITE_IN_PROGRESS);
  ERR_clear_error();
  long negotiated = ensure_negotiated(chi, kRoleClient, f);
  if (negotiated < 0) return -1;
  if (chi->chi_wdone) return broken(chi, f, UTIL_R_CHI_WRITE_IS_DONE);
  if (!code_allowed(chi, code, f)) return -1;
  if (!write_word(chi, code, f, UTIL_R_CANNOT_SEND_CHI_MESSAGE)) return -1;
  chi->chi_wip = 1;
  if (!leaves_turn_open(chi->chi_proto, code)) chi->chi_wdone = 1;
  return negotiated + kWord;
}

long CHI_writeChunk(CHI *chi, const void *data, long length) {
  constexpr int f = UTIL_F_CHI_WRITE_CHUNK;
  if (!usable(chi, f)) return -1;
  if (length < 0 || (length > 0 && data == nullptr))
    return KAVO_FAIL(-1, UTILerr(f, UTIL_R_INVALID_ARGUMENT));
  return write_body(chi, static_cast<const unsigned char *>(data),
                    static_cast<size_t>(length));
}

long CHI_writeFinish(CHI *chi) {
  constexpr int f = UTIL_F_CHI_WRITE_FINISH;
  if (!usable(chi, f)) return -1;
  assert(!chi->chi_wfin);
  chi->chi_wfin = 1;
  long n = write_body(chi, nullptr, 0);
  chi->chi_wfin = 0;
  if (n < 0) UTILerr(f, UTIL_R_CHI_WRITE_CHUNK_FAILED);
  return n;
}

long CHI_write(CHI *chi, unsigned int code, const void *data, long length) {
  long code_bytes = CHI_writeCode(chi, code);
  long body_bytes = code_bytes < 0 ? -1 : CHI_writeChunk(chi, data, length);
  long end_bytes = body_bytes < 0 ? -1 : CHI_writeFinish(chi);
  if (end_bytes < 0)
    return KAVO_FAIL(-1,
                     UTILerr(UTIL_F_CHI_WRITE, UTIL_R_CANNOT_SEND_CHI_MESSAGE));
  return code_bytes + body_bytes + end_bytes;
}

long CHI_readCode(CHI *chi, unsigned int *code) {
  constexpr int f = UTIL_F_CHI_READ_CODE;
  constexpr int r = UTIL_R_CANNOT_RECEIVE_CHI_MESSAGE;
  if (!usable(chi, f)) return -1;
  if (code == nullptr)
    return KAVO_FAIL(-1, UTILerr(f, UTIL_R_INVALID_ARGUMENT));
  if (chi->chi_rip) return broken(chi, f, UTIL_R_READ_IN_PROGRESS);
  ERR_clear_error();
  long total = ensure_negotiated(chi, kRoleServer, f);
  if (total < 0) return -1;
  if (chi->chi_rdone) return broken(chi, f, UTIL_R_CHI_READ_IS_DONE);
  if (chi->chi_role == kRoleClient) {
    long n = end_client_turn(chi);
    if (n < 0) return broken(chi, f, r);
    total += n;
  }
  long n = read_code_word(chi, code, f, r);
  if (n < 0) return -1;
  return total + n;
}

long CHI_readChunk(CHI *chi, unsigned char **buffer, size_t *length) {
  constexpr int f = UTIL_F_CHI_READ_CHUNK;
  if (buffer == nullptr || length == nullptr)
    return KAVO_FAIL(-1, UTILerr(f, UTIL_R_INVALID_ARGUMENT));
  // Every failure frees the caller's buffer: callers rely on it.
  if (!usable(chi, f)) {
    release(buffer, length);
    return -1;
  }
  if (*buffer == nullptr) *length = 0;
  // The caller's buffer may be exactly full: grow it by what is needed.
  size_t capacity = *buffer == nullptr ? 0 : *length + 1;
  long n = read_chunk_into(chi, buffer, length, &capacity, false);
  if (n < 0) release(buffer, length);
  return n;
}

long CHI_readOneChunk(CHI *chi, unsigned char **buffer, size_t *length) {
  constexpr int f = UTIL_F_CHI_READ_CHUNK;
  constexpr int r = UTIL_R_CANNOT_RECEIVE_CHI_MESSAGE;
  if (buffer == nullptr || length == nullptr)
    return KAVO_FAIL(-1, UTILerr(f, UTIL_R_INVALID_ARGUMENT));
  *buffer = nullptr;
  *length = 0;
  if (!usable(chi, f)) return -1;
  long chunk = read_chunk_length(chi, f, r);
  if (chunk <= 0) return chunk < 0 ? -1 : kWord;
  size_t n = static_cast<size_t>(chunk);
  auto *data = static_cast<unsigned char *>(OPENSSL_malloc(n + 1));
  if (data == nullptr) return broken(chi, f, UTIL_R_MALLOC_FAILURE);
  if (!read_payload(chi, data, n, f, r)) {
    OPENSSL_free(data);
    return -1;
  }
  data[n] = 0;
  *buffer = data;
  *length = n;
  return kWord + chunk;
}

long CHI_readBody(CHI *chi, unsigned char **buffer, size_t *length) {
  constexpr int f = UTIL_F_CHI_READ_CHUNK;
  if (buffer == nullptr || length == nullptr)
    return KAVO_FAIL(-1, UTILerr(f, UTIL_R_INVALID_ARGUMENT));
  *buffer = nullptr;
  *length = 0;
  if (!usable(chi, f)) return -1;
  long total = 0;
  size_t capacity = 0;
  for (;;) {
    long n = read_chunk_into(chi, buffer, length, &capacity, true);
    if (n < 0) {
      release(buffer, length);
      return -1;
    }
    total += n;
    if (n <= kWord) break;
  }
  // An empty body is still a readable, terminated buffer.
  if (*buffer == nullptr && !reserve(buffer, &capacity, 0, SIZE_MAX, false))
    return broken(chi, f, UTIL_R_MALLOC_FAILURE);
  (*buffer)[*length] = 0;
  return total;
}

long CHI_read(CHI *chi, unsigned int *code, unsigned char **buffer,
              size_t *length) {
  constexpr int f = UTIL_F_CHI_READ;
  if (buffer != nullptr) *buffer = nullptr;
  if (length != nullptr) *length = 0;
  unsigned int got = 0;
  long head = CHI_readCode(chi, &got);
  if (head >= 0 && got == CHI_CODE_ATTACHMENT)
    return broken(chi, f,
                  UTIL_R_CANNOT_RECEIVE_HUGE_ATTACHMENT_WITH_SINGLE_READ);
  long body = head < 0 ? -1 : CHI_readBody(chi, buffer, length);
  if (body < 0)
    return KAVO_FAIL(-1, UTILerr(f, UTIL_R_CANNOT_RECEIVE_CHI_MESSAGE));
  if (code != nullptr) *code = got;
  return head + body;
}

int CHI_canRead(CHI *chi) {
  constexpr int f = UTIL_F_CHI_CAN_READ;
  if (!usable(chi, f)) return -1;
  // Bytes already read ahead, decrypted or buffered in the chain count as
  // readable even when the socket itself is quiet.
  if (!chi->unread.empty() || BIO_ctrl_pending(chi->bio) > 0) return 1;
  int fd = -1;
  if (BIO_get_fd(chi->bio, &fd) < 0 || fd < 0)
    return static_cast<int>(broken(chi, f, UTIL_R_CANNOT_GET_SOCKET_HANDLE));
  switch (UTIL_pollOne(fd, POLLIN, -1, 0, nullptr)) {
    case UTIL_POLL_READY:
      return 1;
    case UTIL_POLL_TIMEOUT:
      return 0;
    default:
      SYSerr(SYS_F_SELECT, errno);
      return static_cast<int>(broken(chi, f, UTIL_R_SELECT_FAILED));
  }
}

}  // extern "C"

namespace {

SSL *chain_ssl(CHI *chi, int function, kavo::err::Site at = {}) {
  if (chi == nullptr)
    return KAVO_FAIL(
        nullptr,
        ERR_UTIL_error(function, UTIL_R_INVALID_CHI_CONTEXT, at.file, at.line));
  BIO *ssl_bio = BIO_find_type(chi->bio, BIO_TYPE_SSL);
  if (ssl_bio == nullptr)
    return KAVO_FAIL(nullptr, ERR_UTIL_error(function, UTIL_R_NO_SSL_BIO_FOUND,
                                             at.file, at.line));
  SSL *ssl = nullptr;
  if (BIO_get_ssl(ssl_bio, &ssl) <= 0 || ssl == nullptr)
    return KAVO_FAIL(nullptr,
                     ERR_UTIL_error(function, UTIL_R_CANNOT_GET_SSL_CONTEXT,
                                    at.file, at.line));
  return ssl;
}

}  // namespace

extern "C" {

X509 *CHI_getPeerCert(CHI *chi) {
  SSL *ssl = chain_ssl(chi, UTIL_F_CHI_GET_PEER_CERT);
  // A server may finish a handshake whose peer it could not verify (to
  // tell it why): such a peer has no certificate to act on.
  if (!ssl || SSL_get_verify_result(ssl) != X509_V_OK) return nullptr;
  return SSL_get1_peer_certificate(ssl);
}

long CHI_getVerifyResult(CHI *chi) {
  BIO *ssl_bio = chi ? BIO_find_type(chi->bio, BIO_TYPE_SSL) : nullptr;
  SSL *ssl = nullptr;
  if (!ssl_bio || BIO_get_ssl(ssl_bio, &ssl) <= 0 || !ssl) return -1;
  return SSL_get_verify_result(ssl);
}

int CHI_sessionResumed(CHI *chi) {
  BIO *ssl_bio = chi ? BIO_find_type(chi->bio, BIO_TYPE_SSL) : nullptr;
  SSL *ssl = nullptr;
  if (!ssl_bio || BIO_get_ssl(ssl_bio, &ssl) <= 0 || !ssl) return 0;
  return SSL_session_reused(ssl) == 1;
}

SSL_SESSION *CHI_peekSSLSession(CHI *chi) {
  SSL *ssl = chain_ssl(chi, UTIL_F_CHI_PEEK_SSL_SESSION);
  return ssl ? SSL_get_session(ssl) : nullptr;
}

int CHI_getPeerIP(CHI *chi, unsigned char address[4]) {
  constexpr int f = UTIL_F_CHI_GET_PEER_IP;
  if (chi == nullptr || address == nullptr)
    return KAVO_FAIL(0, UTILerr(f, UTIL_R_INVALID_CHI_CONTEXT));
  BIO *connect = BIO_find_type(chi->bio, BIO_TYPE_CONNECT);
  if (connect == nullptr)
    return KAVO_FAIL(0, UTILerr(f, UTIL_R_NO_CONNECT_BIO_FOUND));
  const BIO_ADDR *peer = BIO_get_conn_address(connect);
  size_t len = 0;
  if (peer == nullptr || BIO_ADDR_family(peer) != AF_INET ||
      !BIO_ADDR_rawaddress(peer, nullptr, &len) || len != 4 ||
      !BIO_ADDR_rawaddress(peer, address, &len))
    return KAVO_FAIL(0, UTILerr(f, UTIL_R_CANNOT_GET_IP_FROM_BIO));
  return 1;
}

}  // extern "C"
