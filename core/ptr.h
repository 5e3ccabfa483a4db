// One owning pointer for OpenSSL and C objects, so a module never writes a
// deleter struct of its own: kavo::Ptr<X509, X509_free> frees with the
// library's own free function when it goes out of scope.
#ifndef KAVO_CORE_PTR_H
#define KAVO_CORE_PTR_H

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <dirent.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace kavo {

// Calls Free on the pointer; Free's return value (BIO_free's int) is
// ignored, so any free function fits.
template <auto Free>
struct FreeFn {
  template <class T>
  void operator()(T *p) const {
    Free(p);
  }
};

template <class T, auto Free>
using Ptr = std::unique_ptr<T, FreeFn<Free>>;

namespace detail {
// OPENSSL_free is a macro; this is its function form.
inline void openssl_free(void *p) { OPENSSL_free(p); }
// Wipes before freeing: for keys, passwords and decrypted secrets held
// as C strings.
inline void openssl_clear_free_str(char *p) {
  if (p) OPENSSL_clear_free(p, strlen(p));
}
// The element type that a free function takes.
template <class F>
struct freed;
template <class T>
struct freed<void (*)(T *)> {
  using type = T;
};
// The element free function in the type OpenSSL's stacks call it with.
template <auto ElemFree>
void free_element(void *element) {
  ElemFree(static_cast<typename freed<decltype(ElemFree)>::type *>(element));
}
template <auto ElemFree>
void stack_pop_free(void *stack) {
  OPENSSL_sk_pop_free(static_cast<OPENSSL_STACK *>(stack),
                      free_element<ElemFree>);
}
}  // namespace detail

// A stack (STACK_OF(T)) that owns its elements: each is freed with
// ElemFree, then the stack, as sk_T_pop_free(stack, ElemFree) would.
template <class Stack, auto ElemFree>
using StackPtr = Ptr<Stack, detail::stack_pop_free<ElemFree>>;

// Bytes and texts allocated with OPENSSL_malloc.
template <class T = unsigned char>
using OpenSSLPtr = Ptr<T, detail::openssl_free>;
// The one holder of a password, key or decrypted secret held as a C
// string (also the slot's copy from UTIL_globalStringRead): wiped, then
// freed.
using SecretStr = Ptr<char, detail::openssl_clear_free_str>;

// A fixed buffer for a password typed or read into place (a terminal
// line, a slot's copy), wiped when it goes away.
template <size_t N>
struct SecretBuf {
  char text[N] = {};
  SecretBuf() = default;
  SecretBuf(const SecretBuf &) = delete;
  SecretBuf &operator=(const SecretBuf &) = delete;
  ~SecretBuf() { OPENSSL_cleanse(text, sizeof text); }
};

using FilePtr = Ptr<FILE, fclose>;
using DirPtr = Ptr<DIR, closedir>;
using AddrInfoPtr = Ptr<addrinfo, freeaddrinfo>;
using CipherCtxPtr = Ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using BioPtr = Ptr<BIO, BIO_free_all>;
using X509Ptr = Ptr<X509, X509_free>;
// A stack of certificates that owns them.
using X509StackPtr = StackPtr<STACK_OF(X509), X509_free>;
// A stack of texts allocated with OPENSSL_malloc.
using StringStackPtr = StackPtr<STACK_OF(OPENSSL_STRING), detail::openssl_free>;
using PKeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtxPtr = Ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using SslPtr = Ptr<SSL, SSL_free>;
using SslCtxPtr = Ptr<SSL_CTX, SSL_CTX_free>;
using SslSessionPtr = Ptr<SSL_SESSION, SSL_SESSION_free>;

}  // namespace kavo

#endif
