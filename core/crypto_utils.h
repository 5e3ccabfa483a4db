// Password-based encryption of configuration values and AES-CMAC.
//
// An encrypted value is a random 16-byte IV followed by the AES-256-CBC
// ciphertext (PKCS #7 padding) under a key derived from the password with
// PBKDF2-HMAC-SHA1, 1000 iterations.  Stored fields and the challenge file
// depend on these exact parameters.
#ifndef KAVO_CORE_CRYPTO_UTILS_H
#define KAVO_CORE_CRYPTO_UTILS_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AES256_KEY_LEN 32
#define AES_IV_LEN 16
#define AES_BLOCK_LEN 16
#define CMAC_LEN 16

// Results: 1 success, 0 failure with UTIL entries queued.

// PBKDF2-HMAC-SHA1(password, salt (null: empty), 1000) into 32 bytes.
int getAES256Key(unsigned char key[AES256_KEY_LEN], const char *password,
                 size_t password_len, const unsigned char *salt,
                 size_t salt_len);

// Writes IV + ciphertext to out, which has getAESCBCOutputBufSize(len)
// bytes, and their length to *out_len.
int aes_cbc_encrypt(const unsigned char *value, size_t len, unsigned char *out,
                    const char *password, size_t password_len, size_t *out_len);
// The inverse; out needs room for len bytes.
int aes_cbc_decrypt(const unsigned char *enc, size_t len, unsigned char *out,
                    const char *password, size_t password_len, size_t *out_len);
size_t getAESCBCOutputBufSize(size_t len);

// AES-CMAC (RFC 4493) of msg under an AES key of 16, 24 or 32 bytes.
int aes_cmac(const unsigned char *msg, size_t len, unsigned char mac[CMAC_LEN],
             const unsigned char *key, size_t key_len);
void xorBlock(unsigned char *target, const unsigned char *source, size_t n);
void shiftLeftOne(unsigned char block[AES_BLOCK_LEN]);
// "aa:bb:...\n" in lowercase hexadecimal.
void print_cmac(FILE *stream, const unsigned char *bytes, size_t n);

#ifdef __cplusplus
}
#endif

#endif
