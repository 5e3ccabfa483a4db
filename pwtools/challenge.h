// The master-password challenge file, shared by pwchange and bootunlock.
//
// The password itself is never stored.  The file "proxy/master_pwd_challenge"
// under the configuration root holds an 8-byte random salt followed by a
// 16-byte verifier: the AES-CMAC of a fixed check text under the AES-256 key
// derived from the password and the salt.  A typed password is right when it
// yields the same verifier.  The file belongs to root with mode 0600 and is
// only ever replaced as a whole.
#ifndef KAVO_PWTOOLS_CHALLENGE_H
#define KAVO_PWTOOLS_CHALLENGE_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CHALLENGE_SALT_LEN 8
#define CHALLENGE_VERIFIER_LEN 16
#define CHALLENGE_FILE_LEN (CHALLENGE_SALT_LEN + CHALLENGE_VERIFIER_LEN)
// Where the file lies below the configuration root.
#define CHALLENGE_FILE_NAME "proxy/master_pwd_challenge"
// Password buffers: up to 32 characters and a NUL.
#define MASTER_PASSWORD_MAX 32
#define MASTER_PASSWORD_BUF (MASTER_PASSWORD_MAX + 1)
// The smallest buffer getChallengePath accepts.
#define CHALLENGE_PATH_BUF 4096

// Writes the file's path into buf (size >= CHALLENGE_PATH_BUF) and returns
// buf; null when the configuration root is unknown or the path too long.
char *getChallengePath(char *buf, size_t size);

// Reads the 8 salt bytes from the file's start: 1, or 0 (also for null).
int readChallengeSalt(FILE *file, unsigned char salt[CHALLENGE_SALT_LEN]);

// Reads one line from the terminal with echo off (line editing stays on)
// into buf, at most size - 1 characters; the rest of a longer line is read
// and dropped, so it cannot answer the next prompt.  The number of
// characters stored (0 for an empty line), or -1 when the stream is null or
// not a terminal, or the terminal's settings cannot be changed or restored.
int readPasswordNoEcho(FILE *stream, char *buf, size_t size);

// The verifier of password under salt: 1, or 0 after "Cannot set
// encryption key" on standard error.
int computePasswordVerifier(const char *password,
                            const unsigned char salt[CHALLENGE_SALT_LEN],
                            unsigned char verifier[CHALLENGE_VERIFIER_LEN]);

// Compares the 16 bytes at offset 8 with the verifier of password and salt:
// 1 equal, 0 different (or a null file), -1 when they cannot be read.
int checkPasswordVerifier(FILE *file, const char *password,
                          const unsigned char salt[CHALLENGE_SALT_LEN]);

// readChallengeSalt, then checkPasswordVerifier; -1 when the salt cannot be
// read.
int checkChallengeFile(FILE *file, const char *password);

// Opens the file for reading without following a link and without
// waiting (its directory is group-writable: a FIFO put in its place must
// not hold bootunlock up at boot), and keeps it only when what was opened
// is a regular file owned by root.  Null with errno: ENOENT when it is
// missing, EINVAL when it is no regular file, EPERM when root does not own
// it, else the error of open.
FILE *openChallengeFile(const char *path);

// Opens the file (openChallengeFile), checkChallengeFile, closes it; -1
// when the path cannot be built or the file cannot be opened.
int checkChallengePath(const char *password);

// Writes salt and verifier at the stream's position: 1 only when all 24
// bytes were written.
int writeChallengeFile(FILE *file, const char *password,
                       const unsigned char salt[CHALLENGE_SALT_LEN]);

// Replaces the file at path durably (temporary file, fsync, rename) with
// salt and the verifier of password, mode 0600, owned by root: owner and
// mode are set on the temporary file's descriptor before the rename.  1;
// 0 with the failure queued; -1 when it could not be given to root (the
// old file stays).
int replaceChallengeFile(const char *path, const char *password,
                         const unsigned char salt[CHALLENGE_SALT_LEN]);

#ifdef __cplusplus
}

#include <termios.h>

#include <string>

// Says why openChallengeFile failed with err.
std::string challengeOpenError(int err);

// Keeps terminal echo off for its lifetime.  Taken before a prompt is
// printed, so a password typed ahead of the prompt is not shown either.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff &) = delete;
  EchoOff &operator=(const EchoOff &) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};
#endif

#endif
