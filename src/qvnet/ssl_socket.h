// The SSL side of a tunnel: the process-wide OpenSSL context and SSL_Socket,
// one non-blocking TCP connection with one SSL object on it.
//
// The link speaks anonymous Diffie-Hellman with AES-256 and SHA-1 (cipher
// list exactly "ADH-AES256-SHA"), which the QV peer requires: neither side
// has a certificate and neither verifies the other, so the link is encrypted
// but unauthenticated. OpenSSL 3 offers that suite only at security level 0,
// which is set on this context alone (never system-wide), with TLS 1.0 to
// 1.2 and renegotiation off. The side that opened the TCP connection is the
// SSL client.
//
// Context: created by ssl_global_init (or the first SSL_Socket) and freed by
// ssl_global_cleanup; both run on the engine run's thread, through
// qvn_global_init and qvn_global_cleanup. Creation failures raise
// VIZ_Exception after the OpenSSL error queue has been logged.
//
// SSL_Socket: owns its descriptor and its SSL object; used only under its
// tunnel's lock. The handshake runs inside the first reads and writes.
// A socket made to gather its writes keeps the records that write makes
// until flush (or until they fill SSL_WRITE_GATHER_SIZE), so that a batch
// of records leaves in one send and reaches the peer at once; its user
// calls flush after each batch and again whenever it would have blocked.
// read and write never raise: bytes moved, 0 (read: the peer closed with a
// closing alert; write: nothing offered), QVN_WOULD_BLOCK (call again when
// the socket is ready, a write with the same bytes at the same address),
// -10057 (the connection ended without an SSL error) or another negative
// code. Destruction sends no closing alert.
//
// Log lines go to "ssl_sock" and name the socket "SSL.<descriptor>".
#pragma once

#include "qvnet/qvn_would_block.h"
#include "viz/viz_tcp_socket.h"

#include <openssl/ssl.h>

#include <cstdint>

// Starts OpenSSL for the process and makes the context; raises
// VIZ_Exception when the context cannot be made.
SSL_CTX* ssl_global_init();
// Frees the context; the next ssl_global_init makes a new one.
void ssl_global_cleanup();

// Logs the queued OpenSSL errors (first, when not 0, counts as the first) as
// "<prefix> error: <text>"; returns the first error code, or 0.
unsigned long print_ssl_errors(unsigned long first, const char* prefix);

// Records a gathering socket holds back at most before they go out.
constexpr int SSL_WRITE_GATHER_SIZE = 64 * 1024;

class SSL_Socket : public TCP_Socket {
public:
    // Takes the connected descriptor over; server: accept side; gather:
    // writes are held until flush. Raises VIZ_Exception "Failed to create
    // SSL obj" (the descriptor is then closed).
    SSL_Socket(SOCKET handle, bool server, bool gather = false);
    ~SSL_Socket();

    int read(void* buffer, uint32_t size);
    int write(const void* buffer, uint32_t size);
    // Sends the records held back: 0 when none is left, QVN_WOULD_BLOCK
    // (call again when the socket is writable), or a negative failure.
    int flush();
    bool unflushed() const noexcept { return gather_ && BIO_wpending(SSL_get_wbio(ssl_)) > 0; }

    bool read_wants_write() const noexcept { return read_wants_write_; }
    bool write_wants_read() const noexcept { return write_wants_read_; }
    // Decrypted bytes wait inside OpenSSL: no socket event announces them.
    bool has_pending() const noexcept { return SSL_has_pending(ssl_) != 0; }

private:
    void report_cipher();
    // The result of a failed read or write (what: "read" or "write").
    int failure(const char* what, int n);

    SSL* ssl_ = nullptr;
    bool read_wants_write_ = false;
    bool write_wants_read_ = false;
    uint32_t write_retry_size_ = 0;
    bool cipher_reported_ = false;
    bool gather_;
};
