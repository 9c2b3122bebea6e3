// A read-only HTTP and HTTPS server for the emulated board's loopback, enough
// for the updater's download (libcurl): GET of a file with its length, byte
// ranges for a resumed download, one request per connection.
//
//   board-httpd [-a ADDRESS] [-p PORT] [-c CERTIFICATE -k KEY] DIRECTORY
//
// With a certificate and key (PEM) it speaks TLS (mbedTLS) and closes each
// connection with a close_notify. Each connection is served by a child
// process. Only plain file names under DIRECTORY are served; every answer is
// reported on standard error ("sent NAME, N bytes from M" or the status).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

// Listens on one socket and forks a child for each connection, which reads one request head, sends
// one answer and exits. This shared state is filled once by SetUpTls before the accept loop, and
// the children inherit it through fork, so certificate and key are parsed a single time. Serve
// wraps the exchange in a TLS session when one is configured, and Answer does the HTTP work
// through ConnRead and ConnWrite, which hide whether the bytes travel plain or encrypted.
static struct {
    // Set only after the whole TLS setup has succeeded; the read, write and serve functions branch
    // on it.
    int tls;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
} g;

// One connection: the socket and, with TLS, its session.
struct Conn {
    int fd;
    mbedtls_ssl_context ssl;
};

// Send callback for mbedTLS; ctx points to the connection's descriptor. An interrupted call
// becomes WANT_WRITE, which the callers' loops retry, and other errors end the session.
// MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would kill
// the child.
static int SockSend(void* ctx, const unsigned char* buf, size_t len)
{
    ssize_t n = send(*(int*)ctx, buf, len, MSG_NOSIGNAL);
    if (n < 0)
        return errno == EINTR ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    return (int)n;
}

static int SockRecv(void* ctx, unsigned char* buf, size_t len)
{
    ssize_t n = recv(*(int*)ctx, buf, len, 0);
    if (n < 0)
        return errno == EINTR ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    return (int)n;
}

// Returns the bytes read, 0 at the end of the stream or a negative error. A TLS close_notify is
// mapped to 0, so that an orderly end looks the same with and without TLS.
static int ConnRead(struct Conn* c, char* buf, size_t len)
{
    if (!g.tls)
        return (int)recv(c->fd, buf, len, 0);
    int n;
    do
        n = mbedtls_ssl_read(&c->ssl, (unsigned char*)buf, len);
    while (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE);
    return n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY ? 0 : n;
}

// Returns 0 once everything is written, -1 on failure. One call may take only part of the data: if
// 10,000 of 16,384 bytes go out, the next turn offers the other 6,384.
static int ConnWrite(struct Conn* c, const void* data, size_t len)
{
    const unsigned char* p = data;
    while (len > 0) {
        int n = g.tls ? mbedtls_ssl_write(&c->ssl, p, len) : (int)send(c->fd, p, len, MSG_NOSIGNAL);
        // mbedTLS wants an unfinished write repeated with the same arguments, so p and len must
        // stay unchanged here.
        if (g.tls && (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE))
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

// Declared apart from the definition because GCC does not take the attribute after the declarator
// of a definition. It lets the compiler check the arguments against the format.
static void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void Say(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "httpd: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
}

static void Status(struct Conn* c, const char* status, const char* name)
{
    char head[256];
    int n = snprintf(head, sizeof head, "HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
    ConnWrite(c, head, (size_t)n);
    Say("%s: %s", name, status);
}

// A name the server may open: no path above DIRECTORY.
static int Acceptable(const char* name)
{
    // The test for ".." is on the text, so "a..b" is refused as well, while "sub/file" passes. An
    // empty name, from a request for "/", is refused too.
    return *name && name[0] != '/' && !strstr(name, "..") && !strchr(name, '\\');
}

// The first byte of "Range: bytes=FIRST-[LAST]" and its last; 0 when absent,
// -1 when the header is one this server does not take (several ranges).
static int ParseRange(const char* headers, unsigned long long* first, unsigned long long* last)
{
    // Walks line by line, starting after the request line; the header name matches in any case.
    for (const char* line = headers; line && *line; line = strstr(line, "\r\n") ? strstr(line, "\r\n") + 2 : NULL) {
        if (strncasecmp(line, "Range:", 6) != 0)
            continue;
        const char* v = line + 6;
        while (*v == ' ')
            v++;
        char* end;
        if (strncmp(v, "bytes=", 6) != 0)
            return -1;
        *first = strtoull(v + 6, &end, 10);
        // Refuses a missing number, and also "bytes=-500": strtoull reads "-500" as one signed
        // number, so no dash is left after it.
        if (end == v + 6 || *end != '-')
            return -1;
        *last = ~0ull;
        if (end[1] >= '0' && end[1] <= '9')
            *last = strtoull(end + 1, &end, 10);
        else
            end++;
        // Anything after the range but a line end is refused, such as the comma in
        // "bytes=0-9,20-29".
        return *end == '\r' || *end == '\n' || *end == '\0' ? 1 : -1;
    }
    return 0;
}

static void Answer(struct Conn* c, const char* dir)
{
    char req[4096];
    size_t got = 0;
    // Reads until the blank line that ends the head, keeping one byte for the terminator. A client
    // that leaves earlier gets no answer.
    while (got < sizeof req - 1 && !memmem(req, got, "\r\n\r\n", 4)) {
        int n = ConnRead(c, req + got, sizeof req - 1 - got);
        if (n <= 0)
            return;
        got += (size_t)n;
        req[got] = 0;
    }
    req[got] = 0;
    // The widths in the sscanf format are one less than these sizes, leaving room for the
    // terminator; change them together.
    char method[8], target[512];
    if (sscanf(req, "%7s %511s", method, target) != 2)
        return Status(c, "400 Bad Request", "?");
    const char* name = target[0] == '/' ? target + 1 : target;
    if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0)
        return Status(c, "405 Method Not Allowed", name);
    if (!Acceptable(name))
        return Status(c, "403 Forbidden", name);
    char path[1024];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    int fd = open(path, O_RDONLY);
    struct stat st;
    // Directories and devices can be opened too, so the type is checked on the open descriptor;
    // they get the same 404 as a missing file.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        return Status(c, "404 Not Found", name);
    }
    unsigned long long size = (unsigned long long)st.st_size, first = 0, last = size ? size - 1 : 0;
    int range = ParseRange(strstr(req, "\r\n") ? strstr(req, "\r\n") + 2 : "", &first, &last);
    // A start at or past the end cannot be met, so for an empty file every range ends here. For
    // 1000 bytes, "bytes=1000-" is refused, while "bytes=400-" gives 400 to 999, a length of 600.
    if (range < 0 || (range && (first >= size || last < first))) {
        close(fd);
        return Status(c, "416 Range Not Satisfiable", name);
    }
    if (last >= size)
        last = size - 1;
    // For an empty file the line above has wrapped last around, so the length must be set to 0 by
    // the size, not by the subtraction.
    unsigned long long length = size ? last - first + 1 : 0;
    char head[512];
    int n = range ? snprintf(head, sizeof head,
                        "HTTP/1.1 206 Partial Content\r\nContent-Length: %llu\r\nContent-Range: bytes %llu-%llu/%llu\r\n"
                        "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n",
                        length, first, last, size)
                  : snprintf(head, sizeof head,
                        "HTTP/1.1 200 OK\r\nContent-Length: %llu\r\nContent-Type: application/octet-stream\r\n"
                        "Accept-Ranges: bytes\r\nConnection: close\r\n\r\n",
                        length);
    unsigned long long sent = 0;
    // HEAD gets the same header, with the length a GET would have, and no body.
    if (ConnWrite(c, head, (size_t)n) == 0 && strcmp(method, "GET") == 0 && lseek(fd, (off_t)first, SEEK_SET) >= 0) {
        static char buf[16384];
        while (sent < length) {
            // Never asks for more than the announced length, so a file that grows meanwhile cannot
            // overrun Content-Length. If it shrinks, read returns 0 and the loop stops early.
            size_t want = length - sent < sizeof buf ? (size_t)(length - sent) : sizeof buf;
            ssize_t r = read(fd, buf, want);
            if (r <= 0 || ConnWrite(c, buf, (size_t)r) != 0)
                break;
            sent += (unsigned long long)r;
        }
    }
    close(fd);
    Say("sent %s, %llu bytes from %llu%s", name, sent, first, sent == length ? "" : " (cut short)");
}

static void Serve(int fd, const char* dir)
{
    struct Conn c = {.fd = fd};
    if (g.tls) {
        // A child starts from its parent's generator state: fresh entropy,
        // so that no two connections share their randomness.
        mbedtls_ctr_drbg_reseed(&g.drbg, NULL, 0);
        // Comes before setup so that the session can be freed even when setup fails.
        mbedtls_ssl_init(&c.ssl);
        int ret = mbedtls_ssl_setup(&c.ssl, &g.conf);
        if (ret == 0) {
            // mbedTLS keeps the pointer to c.fd, so c must stay in place until the session is
            // freed.
            mbedtls_ssl_set_bio(&c.ssl, &c.fd, SockSend, SockRecv, NULL);
            do
                ret = mbedtls_ssl_handshake(&c.ssl);
            while (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE);
        }
        if (ret != 0) {
            char text[128];
            mbedtls_strerror(ret, text, sizeof text);
            Say("TLS handshake failed: %s", text);
            mbedtls_ssl_free(&c.ssl);
            return;
        }
    }
    Answer(&c, dir);
    if (g.tls) {
        // Tells the client that the data ended on purpose and was not cut off.
        mbedtls_ssl_close_notify(&c.ssl);
        mbedtls_ssl_free(&c.ssl);
    }
}

// Returns 0 with g ready for use, or -1 after reporting the step that failed. The generator is
// seeded first, and the configuration keeps pointers to it, the certificate and the key, which is
// why they all live in g.
static int SetUpTls(const char* certFile, const char* keyFile)
{
    mbedtls_ssl_config_init(&g.conf);
    mbedtls_x509_crt_init(&g.cert);
    mbedtls_pk_init(&g.key);
    mbedtls_entropy_init(&g.entropy);
    mbedtls_ctr_drbg_init(&g.drbg);
    static const char pers[] = "board-httpd";
    int ret = mbedtls_ctr_drbg_seed(&g.drbg, mbedtls_entropy_func, &g.entropy, (const unsigned char*)pers, sizeof pers);
    const char* what = "random generator";
    // Each step sets what before it runs, and the chain stops at the first nonzero result. With an
    // unreadable key file, what holds keyFile and the configuration is never touched.
    if (ret == 0 && (what = certFile, ret = mbedtls_x509_crt_parse_file(&g.cert, certFile)) == 0 &&
        (what = keyFile, ret = mbedtls_pk_parse_keyfile(&g.key, keyFile, NULL)) == 0 && (what = "configuration",
        ret = mbedtls_ssl_config_defaults(&g.conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
            MBEDTLS_SSL_PRESET_DEFAULT)) == 0) {
        mbedtls_ssl_conf_rng(&g.conf, mbedtls_ctr_drbg_random, &g.drbg);
        what = "certificate and key";
        ret = mbedtls_ssl_conf_own_cert(&g.conf, &g.cert, &g.key);
    }
    if (ret != 0) {
        char text[128];
        mbedtls_strerror(ret, text, sizeof text);
        Say("%s: %s", what, text);
        return -1;
    }
    g.tls = 1;
    return 0;
}

int main(int argc, char** argv)
{
    const char *address = "127.0.0.1", *certFile = NULL, *keyFile = NULL;
    int port = 0, opt;
    while ((opt = getopt(argc, argv, "a:p:c:k:")) != -1) {
        switch (opt) {
        case 'a': address = optarg; break;
        case 'p': port = atoi(optarg); break;
        case 'c': certFile = optarg; break;
        case 'k': keyFile = optarg; break;
        default: goto usage;
        }
    }
    // Needs exactly one directory, and a certificate and key either both given or both absent.
    if (optind != argc - 1 || !certFile != !keyFile)
        goto usage;
    if (port == 0)
        port = certFile ? 443 : 80;
    if (certFile && SetUpTls(certFile, keyFile) != 0)
        return 1;
    int s = socket(AF_INET, SOCK_STREAM, 0), on = 1;
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (s < 0 || inet_pton(AF_INET, address, &sa.sin_addr) != 1 || bind(s, (struct sockaddr*)&sa, sizeof sa) != 0 ||
        listen(s, 8) != 0) {
        Say("cannot listen on %s:%d: %s", address, port, strerror(errno));
        return 1;
    }
    // With SIGCHLD ignored the kernel reaps finished children itself; otherwise each connection
    // would leave a zombie, as nothing here waits for them.
    signal(SIGCHLD, SIG_IGN);
    Say("serving %s on %s:%d%s", argv[optind], address, port, g.tls ? " (TLS)" : "");
    for (;;) {
        int fd = accept(s, NULL, NULL);
        if (fd < 0)
            continue;
        pid_t pid = fork();
        if (pid == 0) {
            close(s);
            Serve(fd, argv[optind]);
            close(fd);
            // _exit skips the exit handlers and stdio buffers copied from the parent.
            _exit(0);
        }
        // The parent must drop its copy, or the client would not see the connection end when the
        // child closes its own. If fork failed, this simply drops the connection.
        close(fd);
    }
usage:
    fprintf(stderr, "usage: board-httpd [-a ADDRESS] [-p PORT] [-c CERTIFICATE -k KEY] DIRECTORY\n");
    return 2;
}
