/*
 * Runs an OpenSSL session over a connected socket without blocking. All sockets share one lazily
 * built context, guarded by a mutex, while each SSL_Socket owns its session object. The
 * constructor only sets the role; the handshake then proceeds inside the first read and write
 * calls. Those return a byte count, QVN_WOULD_BLOCK or a negative failure, and flags tell the
 * caller when a read waits for writability or a write for readability. A gathering socket collects
 * its output in a buffer, so its writes must be followed by flush.
 */
#include "qvnet/ssl_socket.h"

#include "qvnet/openssl_mt_helper.h"
#include "qvnet/qvn_log.h"
#include "viz/viz_time.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <mutex>

#define SSL_LOG(level, ...) VIZ_Debug_Print(ssl_sock_group(), level, __VA_ARGS__)

namespace {

// Held while the context is built as well as when it is looked up, so two sockets created at the
// same time cannot build two contexts.
std::mutex ctx_mutex;
SSL_CTX* ctx_inst = nullptr; // under ctx_mutex

// Only adds input to the generator, which OpenSSL seeds from the system.
constexpr char seed_text[] = "QVN tunnel layer of the archiver: extra seed text for the random pool.";
// The size includes the terminating zero, so the text itself is 70 characters; RAND_seed is given
// all 71 bytes.
static_assert(sizeof seed_text == 71);

// Replaces OpenSSL's default callback, which would prompt on the terminal. Returning -1 makes
// loading an encrypted key fail instead of waiting for input.
int no_passphrase_callback(char*, int, int, void*)
{
    SSL_LOG(4, "no_passphrase_callback\n");
    return -1;
}

// OpenSSL passes a bit mask in where; the meaning of ret depends on it. For an alert, ret holds
// the level in its high byte and the description in its low byte: 0x0228 is a fatal alert with
// code 40, handshake_failure.
void info_callback(const SSL* ssl, int where, int ret)
{
    const char* place = (where & SSL_ST_CONNECT) ? "SSL_connect"
        : (where & SSL_ST_ACCEPT)                ? "SSL_accept"
                                                 : "undefined";
    if (where & SSL_CB_LOOP) {
        SSL_LOG(2, "%s:%s\n", place, SSL_state_string_long(ssl));
    } else if (where & SSL_CB_ALERT) {
        SSL_LOG(2, "SSL3 alert %s:%s:%s\n", (where & SSL_CB_READ) ? "read" : "write",
                SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
    } else if (where & SSL_CB_EXIT) {
        // A negative value also occurs when a non-blocking handshake merely has to wait, so an
        // "error in" line alone does not mean that the connection failed. A positive ret is
        // success and logs nothing.
        if (ret == 0)
            SSL_LOG(2, "%s:failed in %s\n", place, SSL_state_string_long(ssl));
        else if (ret < 0)
            SSL_LOG(2, "%s:error in %s\n", place, SSL_state_string_long(ssl));
    }
}

// The names begin with a space because msg_callback prints them straight after the alert level,
// with no separator in the format.
const char* alert_name(int code)
{
    switch (code) {
    case 0: return " close_notify";
    case 10: return " unexpected_message";
    case 20: return " bad_record_mac";
    case 21: return " decryption_failed";
    case 22: return " record_overflow";
    case 30: return " decompression_failure";
    case 40: return " handshake_failure";
    case 42: return " bad_certificate";
    case 43: return " unsupported_certificate";
    case 44: return " certificate_revoked";
    case 45: return " certificate_expired";
    case 46: return " certificate_unknown";
    case 47: return " illegal_parameter";
    case 48: return " unknown_ca";
    case 49: return " access_denied";
    case 50: return " decode_error";
    case 51: return " decrypt_error";
    case 60: return " export_restriction";
    case 70: return " protocol_version";
    case 71: return " insufficient_security";
    case 80: return " internal_error";
    case 90: return " user_canceled";
    case 100: return " no_renegotiation";
    default: return " ???";
    }
}

const char* handshake_name(int type)
{
    switch (type) {
    case 0: return ", HelloRequest";
    case 1: return ", ClientHello";
    case 2: return ", ServerHello";
    case 11: return ", Certificate";
    case 12: return ", ServerKeyExchange";
    case 13: return ", CertificateRequest";
    case 14: return ", ServerHelloDone";
    case 15: return ", CertificateVerify";
    case 16: return ", ClientKeyExchange";
    case 20: return ", Finished";
    default: return "???";
    }
}

// One line per SSL protocol message. OpenSSL also reports record headers
// and inner content types, which are not messages: those are skipped.
void msg_callback(int write_p, int version, int content_type, const void* buf, size_t len, SSL*, void*)
{
    if (content_type == SSL3_RT_HEADER || content_type == SSL3_RT_INNER_CONTENT_TYPE)
        return;
    const unsigned char* b = static_cast<const unsigned char*>(buf);
    // The names end in a space that separates them from the message type. Version 1.3 has no
    // entry; the context does not negotiate it.
    const char* vers = version == 0x0300 ? "SSL 3.0 "
        : version == 0x0301              ? "TLS 1.0 "
        : version == 0x0302              ? "TLS 1.1 "
        : version == 0x0303              ? "TLS 1.2 "
                                         : "???";
    const char* type = "";
    const char* detail = "";
    const char* detail2 = "";
    switch (content_type) {
    case 20:
        type = "ChangeCipherSpec";
        break;
    case 21:
        type = "Alert";
        // An alert is exactly two bytes, level and description, and the length check comes before
        // either is read. Bytes 2 and 40 sent under TLS 1.2 log as ">>> TLS 1.2 Alert [length
        // 0002], fatal handshake_failure". The length is printed in hexadecimal.
        if (len == 2) {
            detail = b[0] == 1 ? ", warning" : b[0] == 2 ? ", fatal"
                                                         : ", ???";
            detail2 = alert_name(b[1]);
        } else {
            detail = ", ???";
        }
        break;
    case 22:
        type = "Handshake";
        // The first byte of a handshake message is its type; an empty buffer has none to read.
        detail = len > 0 ? handshake_name(b[0]) : "???";
        break;
    default:
        break;
    }
    SSL_LOG(2, "%s %s%s [length %04x]%s%s\n", write_p ? ">>>" : "<<<", vers, type, (unsigned)len, detail, detail2);
}

// The DH group of the key exchange: the named safe 2048-bit group ffdhe2048
// (generator 2); the server sends it to the client in the handshake.
EVP_PKEY* dh_group()
{
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    if (!pctx)
        return nullptr;
    // A writable array, since OSSL_PARAM_construct_utf8_string takes a non-const char pointer. The
    // size 0 passed with it makes OpenSSL measure the string itself. The array must live until
    // EVP_PKEY_fromdata has run.
    char group[] = "ffdhe2048";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata_init(pctx) <= 0 || EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_KEY_PARAMETERS, params) <= 0)
        pkey = nullptr;
    EVP_PKEY_CTX_free(pctx);
    // The caller owns the key and must free it or hand it over; null is the one sign of failure.
    // It carries group parameters and no key pair.
    return pkey;
}

// Returns a fully configured context that the caller owns, or throws VIZ_Exception. A failure
// after SSL_CTX_new goes through the catch block, which logs it, frees the context and rethrows,
// so a partly configured context never gets out.
SSL_CTX* create_CTX_inst()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx) {
        print_ssl_errors(0, "create_CTX_inst");
        throw VIZ_Exception("SSL_CTX_new failed");
    }
    try {
        // The suite needs level 0; it applies to this context only.
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        // The upper limit belongs to the cipher list below: TLS 1.3 has its own suites, which
        // SSL_CTX_set_cipher_list does not govern.
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        // With one handshake per connection the suite cannot change later, which lets
        // report_cipher log it a single time.
        SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
        // SSL_write may now succeed after a part of the data. Offering 40000 bytes can return
        // 16384, one full record, and the caller must send the rest itself.
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
        SSL_CTX_set_default_passwd_cb(ctx, no_passphrase_callback);
        SSL_CTX_set_info_callback(ctx, info_callback);
        static const unsigned char session_id[] = "BRENOK";
        // The length counts the terminating zero, 7 bytes here; OpenSSL accepts at most 32 and
        // fails the call beyond that.
        if (!SSL_CTX_set_session_id_context(ctx, session_id, sizeof session_id)) {
            print_ssl_errors(0, nullptr);
            throw VIZ_Exception("SSL_CTX_set_session_id_context failed");
        }
        // This anonymous Diffie-Hellman suite uses no certificates, so none is loaded into the
        // context. The server side does need the DH group that is set below.
        if (!SSL_CTX_set_cipher_list(ctx, "ADH-AES256-SHA")) {
            print_ssl_errors(0, nullptr);
            throw VIZ_Exception("SSL_CTX_set_cipher_list failed");
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        EVP_PKEY* dh = dh_group();
        if (!dh || SSL_CTX_set0_tmp_dh_pkey(ctx, dh) != 1) {
            // SSL_CTX_set0_tmp_dh_pkey takes over the key only when it succeeds, so after a
            // failure it is still ours to free. Freeing null, when dh_group failed, does nothing.
            EVP_PKEY_free(dh);
            print_ssl_errors(0, nullptr);
            throw VIZ_Exception("Couldn't set DH parameters");
        }
    } catch (const VIZ_Exception& e) {
        SSL_LOG(0, "create_CTX_inst: %s\n", e.what());
        SSL_CTX_free(ctx);
        throw;
    }
    return ctx;
}

// If creation throws, ctx_inst stays null and the next call tries again. The pointer returned
// carries no reference of its own for the caller; SSL_new takes one for each session.
SSL_CTX* context()
{
    std::lock_guard<std::mutex> g(ctx_mutex);
    if (!ctx_inst)
        ctx_inst = create_CTX_inst();
    return ctx_inst;
}

} // namespace

// Building the context here brings a configuration error out at start-up, as an exception to this
// caller, rather than at the first socket.
SSL_CTX* ssl_global_init()
{
    openssl_mt_init();
    // Library start and error strings are automatic in OpenSSL 3.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    RAND_seed(seed_text, sizeof seed_text);
    return context();
}

void ssl_global_cleanup()
{
    {
        std::lock_guard<std::mutex> g(ctx_mutex);
        // Sessions still open hold their own references, so the context lives on until the last of
        // them is freed. Clearing the pointer lets a later context() call build a new one. Freeing
        // null is harmless.
        SSL_CTX_free(ctx_inst);
        ctx_inst = nullptr;
    }
    // The error strings and cipher tables stay: OpenSSL 3 frees them at
    // process exit and cannot start again once cleaned up, while the engine
    // may run again in the same process.
    openssl_mt_cleanup();
}

// Logs and empties the calling thread's OpenSSL error queue, and returns the first code. With
// first 0 and errors A and B queued, it logs both and returns A; a nonzero first is logged ahead
// of the queue and returned. The result is 0 when there was nothing to report.
unsigned long print_ssl_errors(unsigned long first, const char* prefix)
{
    unsigned long result = first;
    unsigned long e = first ? first : ERR_get_error();
    if (!result)
        result = e;
    while (e) {
        char text[1024];
        ERR_error_string_n(e, text, sizeof text);
        SSL_LOG(0, "%s error: %s\n", prefix ? prefix : "", text);
        e = ERR_get_error();
    }
    return result;
}

SSL_Socket::SSL_Socket(SOCKET handle, bool server, bool gather)
    : TCP_Socket(TCP_Socket::adopt, handle), gather_(gather)
{
    // BIO_NOCLOSE leaves the descriptor with the TCP_Socket base: freeing the session does not
    // close it.
    BIO* bio = BIO_new_socket(handle, BIO_NOCLOSE);
    // Writes of a gathering socket go through a buffer in front of the
    // socket; reads come from the socket itself.
    BIO* held = gather && bio ? BIO_new(BIO_f_buffer()) : nullptr;
    SSL_CTX* ctx = nullptr;
    try {
        ctx = context();
    } catch (const VIZ_Exception&) {
        // A context failure joins the other creation failures, so that the BIOs made above are
        // released in one place before the constructor throws.
        ctx = nullptr;
    }
    ssl_ = bio && ctx && (held || !gather) ? SSL_new(ctx) : nullptr;
    if (held && ssl_ && BIO_set_write_buffer_size(held, SSL_WRITE_GATHER_SIZE) != 1) {
        // The BIOs are not attached to the session yet, so SSL_free leaves them alone and the
        // block below can free them without a double free.
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (!ssl_) {
        BIO_free(held);
        BIO_free(bio);
        throw VIZ_Exception("Failed to create SSL obj");
    }
    SSL_clear(ssl_);
    if (held) {
        // The socket BIO is both the read side and the end of the write
        // chain: one reference for each.
        BIO_up_ref(bio);
        BIO_push(held, bio);
        SSL_set_bio(ssl_, bio, held);
    } else {
        // Given the same BIO for both directions, SSL_set_bio takes over a single reference, so no
        // extra one is needed here.
        SSL_set_bio(ssl_, bio, bio);
    }
    SSL_set_msg_callback(ssl_, msg_callback);
    SSL_set_msg_callback_arg(ssl_, nullptr);
    // TCP_NODELAY sends small records at once; where writes are to be combined, the buffer BIO
    // does it and flush decides when they leave.
    const int on = 1;
    ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // OpenSSL needs the role before the first SSL_read or SSL_write, because those calls carry out
    // the handshake as they go.
    if (server)
        SSL_set_accept_state(ssl_);
    else
        SSL_set_connect_state(ssl_);
}

SSL_Socket::~SSL_Socket()
{
    // No closing alert: the peer sees the connection end.
    SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    // Frees the attached BIOs too. Bytes still in a gathering socket's buffer are dropped, so
    // flush must have returned 0 first if they matter. The base class destructor runs after this,
    // with the handle still open.
    SSL_free(ssl_);
}

// Called both before and after a transfer, because the handshake finishes inside some read or
// write; the earlier call catches one that ended during a call that returned no data. Before the
// handshake is done there is no suite to name.
void SSL_Socket::report_cipher()
{
    if (cipher_reported_ || !SSL_is_init_finished(ssl_))
        return;
    const char* suite = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_));
    // The operator sees what each tunnel runs on: an anonymous suite keeps
    // out eavesdroppers only, not a relay in the middle.
    SSL_LOG(1, "SSL.%d, %s, %s negotiated (anonymous: the peer is not authenticated)\n", handle(),
            SSL_get_version(ssl_), suite);
    SSL_LOG(2, "SSL.%d, SSL using %s\n", handle(), suite);
    cipher_reported_ = true;
}

// Turns a failed SSL_read or SSL_write, with its return value n, into a negative result. It must
// run before any other OpenSSL call on this thread, since SSL_get_error also looks at the error
// queue.
int SSL_Socket::failure(const char* what, int n)
{
    const int e = SSL_get_error(ssl_, n);
    switch (e) {
    case SSL_ERROR_SYSCALL: {
        // A queued system error carries its errno; any other queued code is
        // OpenSSL's own and no socket error.
        const unsigned long queued = print_ssl_errors(0, nullptr);
        int c = 0;
        if (queued == 0) {
            // No queued error and n of 0 means that the connection ended without a closing alert;
            // this is logged as an end of file, not as an error.
            if (n == 0) {
                SSL_LOG(2, "SSL.%d, %s() got EOF...\n", handle(), what);
                return -WSAENOTCONN;
            }
            c = WSA_Last_Error();
        } else if (ERR_SYSTEM_ERROR(queued)) {
            c = WSA_From_Errno(ERR_GET_REASON(queued));
        }
        // An interrupted or not yet possible system call is no failure of the connection, so the
        // caller is told to try again.
        if (c == WSAEINTR || c == WSAEWOULDBLOCK)
            return QVN_WOULD_BLOCK;
        // A failure that left no code behind (errno 0) ends the connection
        // all the same: 0 or more would read as bytes moved, and a flush
        // would offer the same bytes again for ever.
        if (c <= 0)
            c = WSAENOTCONN;
        SSL_LOG(1, "SSL.%d, %s() error: %d '%s'\n", handle(), what, c, WSA_Error_Name(c));
        // Negated Winsock numbering: a connection reset gives -10054, and a failure without a code
        // gives -10057.
        return -c;
    }
    case SSL_ERROR_SSL:
        // Always fatal; OpenSSL 3 reports a connection that ended without a
        // closing alert here.
        if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ERR_clear_error();
            SSL_LOG(2, "SSL.%d, %s() got EOF...\n", handle(), what);
            return -WSAENOTCONN;
        }
        [[fallthrough]];
    default: {
        // Copied at once, since the logging that follows may change errno.
        const int err = errno;
        SSL_LOG(1, "SSL.%d, %s() error %d (errno?:%d '%s')\n", handle(), what, e, err,
                WSA_Error_Name(WSA_From_Errno(err)));
        print_ssl_errors(0, nullptr);
        // This result is the negated SSL_get_error code, not a Winsock one: SSL_ERROR_SSL, which
        // is 1, comes back as -1.
        return -e;
    }
    }
}

// Returns the bytes read, 0 after the peer's closing alert, QVN_WOULD_BLOCK, or a negative
// failure. The size is cast to int for OpenSSL, so it must fit in one.
int SSL_Socket::read(void* buffer, uint32_t size)
{
    SSL_LOG(3, "SSL.%d, read(0x%pp, %u)\n", handle(), buffer, size);
    read_wants_write_ = false;
    report_cipher();
    // SSL_get_error judges by the thread's error queue as well as by n; an entry left by earlier
    // work, perhaps on another socket, would make this call look failed. errno is cleared so that
    // an old value is not reported either.
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl_, buffer, (int)size);
    SSL_LOG(4, "SSL.%d, SSL_read() return %d\n", handle(), n);
    switch (SSL_get_error(ssl_, n)) {
    case SSL_ERROR_NONE:
        SSL_LOG(4, "SSL.%d, read() got %d bytes\n", handle(), n);
        report_cipher();
        return n;
    case SSL_ERROR_WANT_READ:
        SSL_LOG(4, "SSL.%d, read() WANT READ\n", handle());
        return QVN_WOULD_BLOCK;
    case SSL_ERROR_WANT_WRITE:
        SSL_LOG(4, "SSL.%d, read() WANT WRITE\n", handle());
        // The read can go on only once the socket is writable, for example when a handshake
        // message has to go out first. Waiting for incoming data alone could stall both sides.
        read_wants_write_ = true;
        return QVN_WOULD_BLOCK;
    case SSL_ERROR_WANT_X509_LOOKUP:
        SSL_LOG(4, "SSL.%d, write() WANT X.509 lookup\n", handle());
        return QVN_WOULD_BLOCK;
    case SSL_ERROR_ZERO_RETURN:
        SSL_LOG(2, "SSL.%d, read() connection has been closed by peer\n", handle());
        shutdown();
        return 0;
    default:
        return failure("read", n);
    }
}

int SSL_Socket::flush()
{
    if (!unflushed())
        return 0;
    BIO* out = SSL_get_wbio(ssl_);
    ERR_clear_error();
    errno = 0;
    // Sends what the buffer BIO holds. If the socket takes just a part, the rest stays in the
    // buffer and the next flush continues from there.
    if (BIO_flush(out) > 0)
        return 0;
    if (BIO_should_retry(out))
        return QVN_WOULD_BLOCK;
    int c = WSA_Last_Error();
    // 0 would tell the caller that everything was sent, so a missing error code is replaced by a
    // real one.
    if (c <= 0)
        c = WSAENOTCONN;
    SSL_LOG(1, "SSL.%d, flush() error: %d '%s'\n", handle(), c, WSA_Error_Name(c));
    return -c;
}

// May accept fewer bytes than offered; the caller sends the rest. On a gathering socket a positive
// result means that the data reached the buffer, not yet the network. After QVN_WOULD_BLOCK the
// call must be repeated with the same bytes at the same address, as the context does not allow a
// moving write buffer.
int SSL_Socket::write(const void* buffer, uint32_t size)
{
    SSL_LOG(3, "SSL.%d, write(0x%pp, %u)\n", handle(), buffer, size);
    write_wants_read_ = false;
    report_cipher();
    ERR_clear_error();
    // SSL_write has no defined behaviour for a length of 0, so an empty write ends here.
    if (size == 0)
        return 0;
    VIZ_ASSERT(write_retry_size_ <= size);
    // OpenSSL rejects a retry whose length differs from the blocked call. If a write of 1000 bytes
    // blocked and the caller now offers 1500, only the first 1000 go in and the rest waits for a
    // later call; offering 800 trips the assertion above.
    const uint32_t offered = write_retry_size_ ? write_retry_size_ : size;
    const uint32_t start = VIZ_OS::tick_count();
    errno = 0;
    const int n = SSL_write(ssl_, buffer, (int)offered);
    SSL_LOG(4, "SSL.%d, SSL_write() return %d in %u ms\n", handle(), n, VIZ_OS::tick_count() - start);
    switch (SSL_get_error(ssl_, n)) {
    case SSL_ERROR_NONE:
        SSL_LOG(4, "SSL.%d, write() written %d bytes\n", handle(), n);
        // The pending record is complete, so the next write may choose its length freely.
        write_retry_size_ = 0;
        report_cipher();
        return n;
    case SSL_ERROR_WANT_READ:
        SSL_LOG(4, "SSL.%d, write() WANT READ\n", handle());
        // The caller must wait for the socket to become readable before it repeats this write.
        write_wants_read_ = true;
        break;
    case SSL_ERROR_WANT_WRITE:
        SSL_LOG(4, "SSL.%d, write() WANT WRITE\n", handle());
        break;
    case SSL_ERROR_WANT_X509_LOOKUP:
        SSL_LOG(4, "SSL.%d, write() WANT X.509 lookup\n", handle());
        return QVN_WOULD_BLOCK;
    default:
        return failure("write", n);
    }
    // Remembers the length of the first blocked attempt only. If the retry with 1500 bytes blocks
    // again, the value stays 1000, the length OpenSSL still expects.
    if (write_retry_size_ == 0)
        write_retry_size_ = size;
    return QVN_WOULD_BLOCK;
}
