// A read-only TFTP server for the emulated board's loopback (RFC 1350 with
// the blksize, tsize and timeout options of RFC 2347-2349), enough for the
// device's BusyBox tftp to fetch a package:
//
//   board-tftpd [-a ADDRESS] [-p PORT] DIRECTORY
//
// Each request is served by a child process from its own port. Only plain
// file names under DIRECTORY are served; every transfer is reported on
// standard error.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

// Receives requests on one socket and forks a child for each, which answers from a socket of its
// own, so the main loop can go straight on to the next client. The child parses the request and
// its options, opens the file, confirms the options it accepted and then sends the data.
// SendUntilAck carries the transfer in lockstep: a packet is repeated until its acknowledgement
// comes, and only then is the next one built. It relies on Serve having connected the socket and
// set its receive timeout beforehand.
enum { RRQ = 1, WRQ = 2, DATA = 3, ACK = 4, ERROR = 5, OACK = 6 };
// kTries counts every sending of a packet, the first included.
enum { kTries = 5, kMaxBlock = 65464 };

// High byte first, as TFTP has it on the wire: 513 becomes 02 01. Bits above the lower 16 are
// dropped.
static void Put16(unsigned char* p, unsigned v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

static unsigned Get16(const unsigned char* p)
{
    return (unsigned)p[0] << 8 | p[1];
}

// Sent once, with no acknowledgement awaited. The text is cut to 100 bytes, so header, text and
// final NUL take at most 105 of the 128.
static void SendError(int s, unsigned code, const char* text)
{
    unsigned char pkt[128];
    Put16(pkt, ERROR);
    Put16(pkt + 2, code);
    size_t n = strlen(text) < 100 ? strlen(text) : 100;
    memcpy(pkt + 4, text, n);
    pkt[4 + n] = 0;
    if (send(s, pkt, 5 + n, 0) < 0)
        perror("tftpd: send");
}

// Sends PKT until the peer acknowledges block BLOCK; 0 when it did.
static int SendUntilAck(int s, const unsigned char* pkt, size_t len, unsigned block)
{
    for (int tries = 0; tries < kTries; tries++) {
        if (send(s, pkt, len, 0) < 0)
            return -1;
        // Stray packets, such as a late acknowledgement of the previous block, are passed over
        // without sending again; answering each of them would double the traffic. Only a failed
        // receive leads to the next try, so with a timeout of one second a silent client is given
        // up after about five.
        for (;;) {
            unsigned char ack[516];
            ssize_t got = recv(s, ack, sizeof ack, 0);
            if (got < 0)
                break; // timeout: send again
            if (got >= 4 && Get16(ack) == ERROR)
                return -1;
            // The wire number has 16 bits while the caller counts on: block 65536 is acknowledged
            // as 0.
            if (got >= 4 && Get16(ack) == ACK && Get16(ack + 2) == (block & 0xffff))
                return 0;
        }
    }
    return -1;
}

// A name the server may open: no path above DIRECTORY, no hidden tricks.
static int Acceptable(const char* name)
{
    // The two dots are refused anywhere, even inside a name such as a..b. A slash after the first
    // character passes, so a file in a subdirectory can be named.
    if (!*name || name[0] == '/' || strstr(name, "..") || strchr(name, '\\'))
        return 0;
    return 1;
}

// Runs in the child and needs at least the four bytes that main checks for. Early returns leave
// open descriptors to the child's exit. The timeout passed in holds unless the client asks for
// another.
static void Serve(const struct sockaddr_in* peer, const unsigned char* req, size_t len, int timeoutSeconds)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    // The port is left zero, so the kernel picks a free one, which identifies this transfer to the
    // client. Connecting then limits the socket to this peer and lets send work without an
    // address.
    struct sockaddr_in local = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (s < 0 || bind(s, (struct sockaddr*)&local, sizeof local) != 0 ||
        connect(s, (const struct sockaddr*)peer, sizeof *peer) != 0) {
        perror("tftpd: socket");
        return;
    }
    if (Get16(req) != RRQ) {
        SendError(s, 4, "only reading is served");
        return;
    }
    // filename NUL mode NUL (option NUL value NUL)*
    const char* end = (const char*)req + len;
    const char* name = (const char*)req + 2;
    // Both strings must end inside the packet before any string function may run on them.
    const char* mode = memchr(name, 0, (size_t)(end - name));
    if (mode)
        mode++;
    if (!mode || !memchr(mode, 0, (size_t)(end - mode))) {
        SendError(s, 4, "malformed request");
        return;
    }
    unsigned blksize = 512;
    int askedTsize = 0, askedBlksize = 0, askedTimeout = 0;
    // Takes name and value in pairs. A pair that is not terminated within the packet ends the
    // parsing, but options accepted before it still count.
    for (const char* opt = mode + strlen(mode) + 1; opt < end;) {
        const char* val = memchr(opt, 0, (size_t)(end - opt));
        if (val)
            val++;
        if (!val || !memchr(val, 0, (size_t)(end - val)))
            break;
        if (strcasecmp(opt, "blksize") == 0) {
            unsigned long v = strtoul(val, NULL, 10);
            // A size below 8 is ignored and not confirmed, so 512 stays in force. A larger one is
            // capped: 70000 becomes 65464, and the reply tells the client so.
            if (v >= 8) {
                blksize = v > kMaxBlock ? kMaxBlock : (unsigned)v;
                askedBlksize = 1;
            }
        } else if (strcasecmp(opt, "tsize") == 0) {
            // The client's value is not read; the reply carries the file's real size.
            askedTsize = 1;
        } else if (strcasecmp(opt, "timeout") == 0) {
            long v = strtol(val, NULL, 10);
            if (v >= 1 && v <= 255) {
                timeoutSeconds = (int)v;
                askedTimeout = 1;
            }
        }
        opt = val + strlen(val) + 1;
    }
    // Must be set before the first wait for an acknowledgement, or a lost packet would block the
    // child for good.
    struct timeval tv = {.tv_sec = timeoutSeconds};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    // A symbolic link as the last part of the name is not followed, and anything but a regular
    // file is turned down with the same error as a missing one.
    int fd = Acceptable(name) ? open(name, O_RDONLY | O_NOFOLLOW) : -1;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "tftpd: %s: not served\n", name);
        SendError(s, 1, "file not found");
        return;
    }
    unsigned char* pkt = malloc(4 + blksize);
    if (!pkt) {
        SendError(s, 3, "out of memory");
        return;
    }
    if (askedBlksize || askedTsize || askedTimeout) {
        size_t n = 2;
        Put16(pkt, OACK);
        // The %c writes the NUL between name and value and is counted in the result; the 1 adds
        // the closing NUL. For a size of 1428 that is 7 + 1 + 4 + 1 = 13 bytes.
        if (askedBlksize)
            n += (size_t)sprintf((char*)pkt + n, "blksize%c%u", 0, blksize) + 1;
        if (askedTsize)
            n += (size_t)sprintf((char*)pkt + n, "tsize%c%lld", 0, (long long)st.st_size) + 1;
        if (askedTimeout)
            n += (size_t)sprintf((char*)pkt + n, "timeout%c%d", 0, timeoutSeconds) + 1;
        // The client confirms the options by acknowledging block 0, so data starts at block 1.
        // Without options the first data block is itself the answer.
        if (SendUntilAck(s, pkt, n, 0) != 0) {
            fprintf(stderr, "tftpd: %s: options not acknowledged\n", name);
            free(pkt);
            return;
        }
    }
    long long sent = 0;
    for (unsigned block = 1;; block++) {
        // The offset moves only after an acknowledgement.
        ssize_t got = pread(fd, pkt + 4, blksize, sent);
        if (got < 0) {
            SendError(s, 0, strerror(errno));
            break;
        }
        Put16(pkt, DATA);
        Put16(pkt + 2, block & 0xffff);
        if (SendUntilAck(s, pkt, 4 + (size_t)got, block) != 0) {
            fprintf(stderr, "tftpd: %s: transfer broken off after %lld bytes\n", name, sent);
            break;
        }
        sent += got;
        // A short block tells the client that the file is over. A file of 1024 bytes in blocks of
        // 512 therefore ends with a third, empty block.
        if ((size_t)got < blksize) {
            fprintf(stderr, "tftpd: sent %s, %lld bytes in blocks of %u\n", name, sent, blksize);
            break;
        }
    }
    free(pkt);
    close(fd);
}

int main(int argc, char* argv[])
{
    const char* address = "127.0.0.1";
    int port = 69, opt;
    while ((opt = getopt(argc, argv, "a:p:")) != -1) {
        if (opt == 'a')
            address = optarg;
        else if (opt == 'p')
            port = atoi(optarg);
        else
            return 2;
    }
    if (optind + 1 != argc) {
        fprintf(stderr, "usage: board-tftpd [-a ADDRESS] [-p PORT] DIRECTORY\n");
        return 2;
    }
    if (chdir(argv[optind]) != 0) {
        perror(argv[optind]);
        return 1;
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    if (s < 0 || inet_pton(AF_INET, address, &at.sin_addr) != 1 || bind(s, (struct sockaddr*)&at, sizeof at) != 0) {
        perror("tftpd: bind");
        return 1;
    }
    // Ignoring the signal also makes the kernel discard ended children, so no zombies pile up.
    signal(SIGCHLD, SIG_IGN); // children are not waited for
    fprintf(stderr, "tftpd: serving %s on %s:%d\n", argv[optind], address, port);
    for (;;) {
        unsigned char req[1024];
        struct sockaddr_in peer;
        socklen_t plen = sizeof peer;
        // One byte is kept back for the NUL written behind the packet below.
        ssize_t got = recvfrom(s, req, sizeof req - 1, 0, (struct sockaddr*)&peer, &plen);
        if (got < 4)
            continue;
        req[got] = 0;
        pid_t pid = fork();
        // When fork fails the request is simply dropped and the loop goes on; a client that
        // repeats its request gets another chance.
        if (pid == 0) {
            close(s);
            Serve(&peer, req, (size_t)got, 1);
            _exit(0);
        }
    }
}
