// Remote events: the header statements that assign instruments and MIDI
// channels to hosts, the TCP connections between them and the messages that
// carry score events and MIDI messages. Every field on the wire is written
// and read one at a time as 32-bit little-endian data.
#include "engine/performance/remote.h"
#include "engine/compiler/statement.h"
#include "engine/score/score.h"
#include "engine/core/engine.h"
#include "io/midi_state.h"
#include "opcodes/common/support.h"
#include "opcodes/core/families.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kConnectAttempts = 10;
// Used by remote_init when remote_use_address has given no positive wait.
constexpr int kDefaultAcceptTimeoutMs = 30000;
// Together with the leading address arguments these two caps bound how many arguments a statement
// has read; further ones are ignored.
constexpr int kMaxInstrumentArgs = 64;
constexpr int kMaxChannelArgs = 16;

// Set by remote_use_address: the address and wait used instead of the
// host's own (loopback set-ups and tests).
char overrideAddress[16];
int overrideTimeoutMs;

// Shifts fix the byte order whatever the processor's own is: 0x01020304 is stored as 04 03 02 01.
void put_u32(unsigned char *b, uint32_t v)
{
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
    b[2] = static_cast<unsigned char>(v >> 16);
    b[3] = static_cast<unsigned char>(v >> 24);
}

void put_u16(unsigned char *b, uint16_t v)
{
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
}

void put_float(unsigned char *b, float f)
{
    uint32_t v;
    // Copies the bit pattern, so that the float arrives exactly as it was, without rounding or an
    // aliasing violation.
    std::memcpy(&v, &f, 4);
    put_u32(b, v);
}

uint32_t get_u32(const unsigned char *b)
{
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

int16_t get_i16(const unsigned char *b)
{
    // Goes through the unsigned type first so that the top bit becomes the sign: bytes FF FF give
    // -1, which decode_score_event then refuses as a count.
    return static_cast<int16_t>(static_cast<uint16_t>(b[0] | b[1] << 8));
}

float get_float(const unsigned char *b)
{
    uint32_t v = get_u32(b);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// Argument count of the running statement, inputs only.
int input_count(const OpcodeInstanceHeader &h)
{
    const StatementText *t = h.statement ? &h.statement->text : nullptr;
    if (!t)
        return 0;
    // The index list is preferred and the name list is the fallback; a statement with neither
    // counts as having no inputs.
    return t->inputIndexes ? t->inputIndexes->count : t->inputNames ? t->inputNames->count : 0;
}

// A number argument as a 16-bit integer, truncated toward zero; out of range
// gives -1, which every caller refuses.
int small_int(const MYFLT *arg)
{
    double v = arg ? static_cast<double>(*arg) : 0.0;
    // Written as a negated range test so that a NaN, for which both comparisons are false, is
    // refused as well.
    if (!(v > -32769.0 && v < 32768.0))
        return -1;
    return static_cast<int16_t>(static_cast<int>(v));
}

const char *text_arg(const MYFLT *arg)
{
    // For a string argument the slot points at the characters themselves, so the pointer is
    // reinterpreted and no number is read.
    return arg ? reinterpret_cast<const char *>(arg) : "";
}

// The host's own IPv4 address as dotted text.
int remote_local_ip(char *out)
{
    char name[1025];
    if (gethostname(name, 1024) != 0)
        return 1;
    // gethostname may leave a truncated name unterminated; the extra byte of the buffer is kept
    // for this terminator.
    name[1024] = '\0';
    hostent *he = gethostbyname(name);
    // Only the first address of an IPv4 entry is used; a host that resolves to nothing or to
    // another family makes remote_init fail.
    if (!he || he->h_addrtype != AF_INET || !he->h_addr_list || !he->h_addr_list[0])
        return 1;
    in_addr a;
    std::memcpy(&a, he->h_addr_list[0], sizeof a);
    // Sixteen bytes hold the longest dotted form, four groups of three digits with three dots, and
    // its terminator; `out` must have that room.
    std::snprintf(out, 16, "%s", inet_ntoa(a));
    return 0;
}

// Repeats send until every byte is taken, because a stream socket may accept only part of a
// message. False may therefore leave the peer with the beginning of one.
bool send_all(int fd, const unsigned char *data, size_t length)
{
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE could end the whole process.
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Makes the remote state on first use, so that the header statements may come in any order. Null
// means remote_init failed and has already sent its message.
RemoteGlobals *ready_state(QUAREL *q)
{
    RemoteGlobals *g = quarel::remote_globals(q);
    if (g)
        return g;
    if (remote_init(q) != 0)
        return nullptr;
    return quarel::remote_globals(q);
}

int send_midi(QUAREL *q, MidiInputEvent *m, int fd, int kind)
{
    RemoteGlobals *g = quarel::remote_globals(q);
    if (!g || !m)
        return -1;
    // The engine's one send buffer is overwritten by each message, so encoding and sending must
    // stay together and two threads must not send at once.
    quarel::encode_midi_event(*m, kind, g->sendBuffer);
    if (CLsend(q, fd, g->sendBuffer, kRemoteMidiSize) < 0) {
        quarel::perf_error(q, "%s", Str("CLsend failed"));
        return -1;
    }
    return 0;
}

int send_midi_all(QUAREL *q, MidiInputEvent *m, int kind)
{
    RemoteGlobals *g = quarel::remote_globals(q);
    if (!g)
        return 0;
    // Stops at the first destination that fails; those after it in the list do not get the
    // message.
    for (int i = 0; i < g->chnrfd_count; i++)
        if (send_midi(q, m, g->chnrfd_list[i], kind) < 0)
            return -1;
    return 0;
}

// ---- opcodes ----

struct RemotePortCall {
    OpcodeInstanceHeader h;
    MYFLT *port;
};

// Arguments lie behind the header in statement order. For insremot and midremot they are source,
// destination, then numbers; for the two global forms they are source, then numbers.
struct RemoteAssignCall {
    OpcodeInstanceHeader h;
    MYFLT *args[PMAX + 1];  // room for every argument the statement may carry
};

// Descriptors of 0 or less mark free entries in both socket tables, a convention the connect,
// listen, drop and cleanup functions share.
bool any_connection(const RemoteGlobals *g)
{
    for (int i = 0; i < kRemoteTableSize; i++)
        if (g->socksout[i].fd > 0 || g->socksin[i] > 0)
            return true;
    return false;
}

int failed_state(QUAREL *q)
{
    return quarel::init_error(q, "%s", Str("failed to initialise remote globals."));
}

int remoteport(QUAREL *q, void *data)
{
    auto *p = static_cast<RemotePortCall *>(data);
    RemoteGlobals *g = ready_state(q);
    if (!g)
        return failed_state(q);
    // The port is settled before the first connection: remote_connect and remote_listen read it
    // each time, so a later change would split the hosts between two ports.
    if (any_connection(g))
        return -1;
    double v = p->port ? static_cast<double>(*p->port) : 0.0;
    int port = kRemoteDefaultPort;
    // Rounds to the nearest port and caps it at 65535: 40000.5 gives 40001. A missing, zero,
    // negative or NaN argument keeps the default.
    if (v > 0.0)
        port = v < 65535.0 ? static_cast<int>(std::floor(v + 0.5)) : 65535;
    g->remote_port = port;
    return 0;
}

// Shared by insremot and midremot: role by address, then assignment.
int assign_remote(QUAREL *q, RemoteAssignCall *p, bool channels)
{
    RemoteGlobals *g = ready_state(q);
    if (!g)
        return failed_state(q);
    // Two addresses and at least one number are needed. With the caps above, at most 66 arguments
    // are read for instruments and 18 for channels.
    int nargs = input_count(p->h);
    if (nargs < 3)
        return quarel::init_error(q, "%s",
                                  channels ? Str("missing channel nos") : Str("missing instr nos"));
    int limit = 2 + (channels ? kMaxChannelArgs : kMaxInstrumentArgs);
    if (nargs > limit)
        nargs = limit;
    const char *source = text_arg(p->args[0]);
    const char *destination = text_arg(p->args[1]);
    // Every host can run the same orchestra: the one whose address is the source connects, the one
    // named as destination listens, and others do nothing. Addresses are compared as text, so they
    // must be spelled as local_ip is. The source test comes first and wins if both name this host.
    if (std::strcmp(g->local_ip, source) == 0) {
        int &count = channels ? g->chnrfd_count : g->insrfd_count;
        // Checked before connecting, so that a full list does not leave a new connection with no
        // place in it.
        if (count >= kRemoteTableSize)
            return quarel::init_error(q, "%s", Str("too many remote destinations"));
        // The key is the address of the argument's storage, not its text. remote_connect reports
        // its own errors, so a failure is only passed on here.
        int s = remote_connect(q, p->args[1], destination);
        if (s < 0)
            return -1;
        // The maps are indexed directly by instrument or channel number, counted from 1; entry 0
        // stays unassigned.
        int *map = channels ? g->chnrfd : g->insrfd;
        int top = channels ? 16 : 128;
        for (int k = 2; k < nargs; k++) {
            int n = small_int(p->args[k]);
            if (n < 1 || n > top)
                return quarel::init_error(
                    q, "%s", channels ? Str("illegal channel no") : Str("illegal instr no"));
            // A number has one route only. A repeat within the same statement is refused too: for
            // 3, 3 the first pass fills map[3] and the second finds it taken.
            if (map[n])
                return quarel::init_error(q, "%s",
                                          channels ? Str("channel already remote")
                                                   : Str("insno already remote"));
            map[n] = s;
        }
        (channels ? g->chnrfd_list : g->insrfd_list)[count++] = s;
    } else if (std::strcmp(g->local_ip, destination) == 0) {
        // Blocks the init pass until the source has connected or the wait runs out.
        if (remote_listen(q, source) < 0)
            return quarel::init_error(q, "%s", Str("Failed to open port to listen"));
        if (channels)
            q->options->remoteMidiInput = 1;
    }
    return 0;
}

int assign_global(QUAREL *q, RemoteAssignCall *p, bool channels)
{
    RemoteGlobals *g = ready_state(q);
    if (!g)
        return failed_state(q);
    int nargs = input_count(p->h);
    if (nargs < 2)
        return quarel::init_error(q, "%s",
                                  channels ? Str("missing channel nos") : Str("missing instr nos"));
    int limit = 1 + (channels ? kMaxChannelArgs : kMaxInstrumentArgs);
    if (nargs > limit)
        nargs = limit;
    const char *source = text_arg(p->args[0]);
    if (!channels)
        quarelMessage(q, Str("*** str1: %s own:%s\n"), source, g->local_ip);
    // Only the named source routes events outward, so on other hosts the statement succeeds
    // without reading its numbers.
    if (std::strcmp(g->local_ip, source) != 0)
        return 0;
    int *map = channels ? g->chnrfd : g->insrfd;
    int top = channels ? 16 : 128;
    for (int k = 1; k < nargs; k++) {
        int n = small_int(p->args[k]);
        if (n < 1 || n > top)
            return quarel::init_error(
                q, "%s", channels ? Str("illegal channel no") : Str("illegal instr no"));
        if (map[n])
            return quarel::init_error(q, "%s",
                                      channels ? Str("channel already specific remote")
                                               : Str("insno already specific remote"));
        // Stores a marker in place of a descriptor. It opens no connection: the destinations are
        // those that insremot or midremot put in the lists, which insGlobevt and the MIDI
        // counterparts walk.
        map[n] = kRemoteAll;
    }
    return 0;
}

RemoteAssignCall *assign_call(void *data) { return static_cast<RemoteAssignCall *>(data); }
// The four opcodes share two bodies; the flag picks the channel tables and limits when true, the
// instrument ones when false.
int insremot(QUAREL *q, void *data) { return assign_remote(q, assign_call(data), false); }
int midremot(QUAREL *q, void *data) { return assign_remote(q, assign_call(data), true); }
int insglobal(QUAREL *q, void *data) { return assign_global(q, assign_call(data), false); }
int midglobal(QUAREL *q, void *data) { return assign_global(q, assign_call(data), true); }

}  // namespace

namespace quarel {

// The values are process-wide and read only when remote_init makes an engine's state, so this must
// be called before that; existing state keeps its address and wait. A wait of zero or less selects
// the default.
void remote_use_address(const char *address, int acceptTimeoutMs)
{
    std::snprintf(overrideAddress, sizeof overrideAddress, "%s", address ? address : "");
    overrideTimeoutMs = acceptTimeoutMs;
}

RemoteGlobals *remote_globals(QUAREL *q) { return static_cast<RemoteGlobals *>(q->remoteGlobals); }

// Layout: total length, message type, four bytes that decode_score_event does not read, opcode, a
// padding byte, the p-field count, the unwarped p2 and p3, then the p-fields. Strings and overflow
// p-fields are not carried.
void encode_score_event(const EventBlock &e, unsigned char *out)
{
    // Clamped so that the loop below stays within the p array and the message within the size
    // computed from the count.
    int count = e.pfieldCount < 0 ? 0 : e.pfieldCount > PMAX ? PMAX : e.pfieldCount;
    size_t length = remote_score_size(count);
    put_u32(out, static_cast<uint32_t>(length));
    put_u32(out + 4, kRemoteScoreEvent);
    put_u32(out + 8, 0);
    out[12] = static_cast<unsigned char>(e.opcode);
    out[13] = 0;
    put_u16(out + 14, static_cast<uint16_t>(count));
    put_float(out + 16, e.p2Unwarped);
    put_float(out + 20, e.p3Unwarped);
    // The bound is inclusive because p[0] travels too: a count of 3 writes four floats at offsets
    // 24 to 36, ending at byte 40.
    for (int k = 0; k <= count; k++)
        put_float(out + 24 + 4 * k, e.p[k]);
}

// Fixed-size message: length and kind as 32 bits, then four fields cut to 16 bits, ending at byte
// 16. The kind tells the receiver which of the two MIDI forms it has.
void encode_midi_event(const MidiInputEvent &m, int kind, unsigned char *out)
{
    put_u32(out, kRemoteMidiSize);
    put_u32(out + 4, static_cast<uint32_t>(kind));
    put_u16(out + 8, static_cast<uint16_t>(m.type));
    put_u16(out + 10, static_cast<uint16_t>(m.channel));
    put_u16(out + 12, static_cast<uint16_t>(m.data1));
    put_u16(out + 14, static_cast<uint16_t>(m.data2));
}

// `payload` starts after the length and type words, so each offset is 8 less than in
// encode_score_event. A refused message leaves `e` untouched, as all checks come before the first
// store.
bool decode_score_event(const unsigned char *payload, size_t size, EventBlock &e)
{
    // Sixteen bytes of fixed fields and p[0] are the least a message can hold.
    if (size < 20)
        return false;
    int count = get_i16(payload + 6);
    // The count comes from the peer, so it is checked against both the array and the bytes
    // received: 3 needs 32 bytes. The negative test must precede the conversion to size_t, which
    // would turn it into a huge number.
    if (count < 0 || count > PMAX || size < 20 + 4 * static_cast<size_t>(count))
        return false;
    // Pointers have no meaning on another host; this one and `overflow` are cleared so that the
    // event does not keep stale ones.
    e.stringArgument = nullptr;
    e.opcode = static_cast<char>(payload[4]);
    e.pfieldCount = static_cast<int16_t>(count);
    e.p2Unwarped = get_float(payload + 8);
    e.p3Unwarped = get_float(payload + 12);
    for (int k = 0; k <= count; k++)
        e.p[k] = get_float(payload + 16 + 4 * k);
    e.overflow = nullptr;
    return true;
}

}  // namespace quarel

extern "C" {

// Does nothing when the state exists, so repeated calls keep the connections and port already set.
int remote_init(QUAREL *q)
{
    if (quarel::remote_globals(q))
        return 0;
    auto *g = static_cast<RemoteGlobals *>(mcalloc(q, sizeof(RemoteGlobals)));
    if (!g) {
        quarelMessage(q, "%s", Str("insufficient memory to initialise remote globals."));
        return -1;
    }
    g->remote_port = kRemoteDefaultPort;
    g->acceptTimeoutMs = overrideTimeoutMs > 0 ? overrideTimeoutMs : kDefaultAcceptTimeoutMs;
    // Stored before the address lookup because remote_Cleanup finds the state through this
    // pointer; on failure it frees the block and clears the pointer, and a later call can try
    // again.
    q->remoteGlobals = g;
    if (overrideAddress[0]) {
        // Copies as many bytes as local_ip has, so overrideAddress must not be the smaller of the
        // two arrays.
        std::memcpy(g->local_ip, overrideAddress, sizeof g->local_ip);
    } else if (remote_local_ip(g->local_ip) != 0) {
        quarelMessage(q, "%s", Str("unable to get local ip address."));
        remote_Cleanup(q);
        return -1;
    } else {
        // Through the host's message callback: the library never prints.
        quarelMessage(q, "IP: %s\n", g->local_ip);
    }
    return 0;
}

// Returns the connected descriptor, or -1 after reporting an error; without remote state it gives
// -1 silently. The key is only compared as a pointer, so equal address texts stored in two places
// get two connections.
int remote_connect(QUAREL *q, const void *key, const char *address)
{
    RemoteGlobals *g = quarel::remote_globals(q);
    if (!g)
        return -1;
    int slot = -1;
    for (int i = 0; i < kRemoteTableSize; i++) {
        // The whole table is searched for the key before a free slot is used; stopping at the
        // first gap could miss an existing connection further on.
        if (g->socksout[i].fd > 0 && g->socksout[i].key == key)
            return g->socksout[i].fd;
        if (slot < 0 && g->socksout[i].fd <= 0)
            slot = i;
    }
    if (slot < 0) {
        quarel::init_error(q, "%s", Str("too many remote connections"));
        return -1;
    }
    std::memset(&g->connectAddress, 0, sizeof g->connectAddress);
    g->connectAddress.sin_family = AF_INET;
    // Takes numeric addresses only; host names are not looked up.
    if (!inet_aton(address, &g->connectAddress.sin_addr)) {
        quarel::init_error(q, Str("invalid remote address %s"), address);
        return -1;
    }
    g->connectAddress.sin_port = htons(static_cast<uint16_t>(g->remote_port));
    // Each attempt uses a new socket, since the state of one whose connect failed is not portable
    // to reuse. The destination must be listening by the last attempt.
    for (int attempt = 0; attempt < kConnectAttempts; attempt++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            quarel::init_error(q, "%s", Str("could not open remote port"));
            return -1;
        }
        if (connect(fd, reinterpret_cast<sockaddr *>(&g->connectAddress),
                    sizeof g->connectAddress) == 0) {
            quarelMessage(q, "%s", Str("--->  Connected. \n"));
            g->socksout[slot].key = key;
            g->socksout[slot].fd = fd;
            return fd;
        }
        close(fd);
        quarelMessage(q, "%s", Str("---> Could not connect \n"));
    }
    quarel::init_error(q, "%s", Str("---> Failed all attempts to connect. \n"));
    return -1;
}

// Waits for one connection from `source` and keeps it in a free entry of socksin. The listening
// socket lives only for this call, so each statement that names this host as destination opens the
// port again.
int remote_listen(QUAREL *q, const char *source)
{
    RemoteGlobals *g = quarel::remote_globals(q);
    if (!g)
        return -1;
    // A free entry is found before any socket is opened, so a full table fails without waiting for
    // a peer.
    int slot = -1;
    for (int i = 0; i < kRemoteTableSize && slot < 0; i++)
        if (g->socksin[i] <= 0)
            slot = i;
    if (slot < 0) {
        quarel::init_error(q, "%s", Str("too many remote connections"));
        return -1;
    }
    in_addr expected;
    if (!inet_aton(source, &expected)) {
        quarel::init_error(q, Str("invalid remote address %s"), source);
        return -1;
    }
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    if (ls < 0) {
        quarel::init_error(q, "%s", Str("creating socket\n"));
        return -1;
    }
    quarelMessage(q, "%s", Str("created socket \n"));
    int on = 1;
    // Lets bind succeed while earlier connections still occupy the port, as happens when a second
    // statement listens after the first has accepted its source.
    if (setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        close(ls);
        quarel::init_error(q, "%s", Str("setting socket option to reuse the addresse \n"));
        return -1;
    }
    std::memset(&g->listenAddress, 0, sizeof g->listenAddress);
    g->listenAddress.sin_family = AF_INET;
    g->listenAddress.sin_addr.s_addr = htonl(INADDR_ANY);
    g->listenAddress.sin_port = htons(static_cast<uint16_t>(g->remote_port));
    if (bind(ls, reinterpret_cast<sockaddr *>(&g->listenAddress), sizeof g->listenAddress) < 0) {
        close(ls);
        quarel::init_error(q, "%s", Str("bind failed"));
        return -1;
    }
    if (listen(ls, 5) < 0) {
        close(ls);
        quarel::init_error(q, "%s", Str("listen failed"));
        return -1;
    }
    // Only the named source is accepted; any other peer is closed unread.
    // The wait is bounded so that a missing source cannot hold the init pass.
    using clock = std::chrono::steady_clock;
    // One deadline covers the whole wait: refused peers and interrupted calls use up its time and
    // do not start it again. The steady clock ignores changes to the system time.
    const auto deadline = clock::now() + std::chrono::milliseconds(g->acceptTimeoutMs);
    int conn = -1;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now())
                        .count();
        if (left <= 0)
            break;
        pollfd pf{ls, POLLIN, 0};
        int r = poll(&pf, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        // A timeout and a poll error both leave conn at -1 and end in the same report after the
        // loop.
        if (r <= 0)
            break;
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        int fd = accept(ls, reinterpret_cast<sockaddr *>(&peer), &peerLength);
        if (fd < 0) {
            // A signal or a peer that gave up before being accepted is no fault of the listener,
            // so the wait goes on.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            close(ls);
            quarel::init_error(q, "%s", Str("accept failed"));
            return -1;
        }
        // Both addresses are in network byte order, so they compare without conversion.
        if (peer.sin_family == AF_INET && peer.sin_addr.s_addr == expected.s_addr) {
            conn = fd;
            break;
        }
        close(fd);
        quarelMessage(q, Str("refused a connection from %s\n"), inet_ntoa(peer.sin_addr));
    }
    // Closing the listener frees the port and leaves the accepted connection open, as that has its
    // own descriptor.
    close(ls);
    if (conn < 0) {
        quarel::init_error(q, Str("no connection from %s in time"), source);
        return -1;
    }
    quarelMessage(q, Str("accepted, conn=%d \n"), conn);
    g->socksin[slot] = conn;
    return 0;
}

// Returns 0 once the whole message is handed to the socket, not a byte count; a length of zero or
// less counts as a failure.
int CLsend(QUAREL *q, int fd, const void *data, int length)
{
    if (length > 0 && send_all(fd, static_cast<const unsigned char *>(data),
                               static_cast<size_t>(length)))
        return 0;
    quarel::perf_error(q, "%s", Str("write to socket failed"));
    return -1;
}

// Never blocks. The result is recv's own: a positive count, which may be only part of a message, 0
// when the peer has closed, or -1 with errno set, also when nothing has arrived yet.
int SVrecv(QUAREL *, int fd, void *buffer, int size)
{
    // A zero-size read would return 0 and look like a closed connection.
    if (size <= 0)
        return -1;
    ssize_t n = recv(fd, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
    return static_cast<int>(n);
}

int insSendevt(QUAREL *q, EventBlock *e, int fd)
{
    RemoteGlobals *g = quarel::remote_globals(q);
    if (!g || !e)
        return -1;
    quarel::encode_score_event(*e, g->sendBuffer);
    // Reads the length back from the message's first field, as it varies with the p-field count.
    int length = static_cast<int>(get_u32(g->sendBuffer));
    if (CLsend(q, fd, g->sendBuffer, length) < 0) {
        quarel::perf_error(q, "%s", Str("CLsend failed"));
        return -1;
    }
    return 0;
}

int insGlobevt(QUAREL *q, EventBlock *e)
{
    RemoteGlobals *g = quarel::remote_globals(q);
    if (!g)
        return 0;
    // Sends to the destinations in the order their statements ran and stops at the first failure.
    // With no remote state there is nothing to send, which counts as success.
    for (int i = 0; i < g->insrfd_count; i++)
        if (insSendevt(q, e, g->insrfd_list[i]) < 0)
            return -1;
    return 0;
}

int MIDIsendevt(QUAREL *q, MidiInputEvent *m, int fd)
{
    return send_midi(q, m, fd, kRemoteMidiEvent);
}

int MIDIsend_msg(QUAREL *q, MidiInputEvent *m, int fd)
{
    return send_midi(q, m, fd, kRemoteMidiMessage);
}
int MIDIGlobevt(QUAREL *q, MidiInputEvent *m) { return send_midi_all(q, m, kRemoteMidiEvent); }
int MIDIGlob_msg(QUAREL *q, MidiInputEvent *m) { return send_midi_all(q, m, kRemoteMidiMessage); }

// Gives the live table, not a copy, with kRemoteTableSize entries; null before remote_init.
// Entries must be closed through remote_drop_incoming so that they are marked free.
int *getRemoteSocksIn(QUAREL *q)
{
    RemoteGlobals *g = quarel::remote_globals(q);
    return g ? g->socksin : nullptr;
}

int getRemoteInsRfdCount(QUAREL *q)
{
    RemoteGlobals *g = quarel::remote_globals(q);
    return g ? g->insrfd_count : 0;
}

// Gives the number's descriptor, kRemoteAll if insglobal marked it, or 0 if it has no remote
// route, is out of range or there is no state.
int getRemoteInsRfd(QUAREL *q, int insno)
{
    RemoteGlobals *g = quarel::remote_globals(q);
    return g && insno >= 0 && insno <= 128 ? g->insrfd[insno] : 0;
}

int getRemoteChnRfd(QUAREL *q, int channel)
{
    RemoteGlobals *g = quarel::remote_globals(q);
    return g && channel >= 0 && channel <= 16 ? g->chnrfd[channel] : 0;
}

char remoteID(QUAREL *q)
{
    RemoteGlobals *g = quarel::remote_globals(q);
    // The test for an empty address also keeps the index below from falling before the array.
    if (!g || !g->local_ip[0])
        return ' ';
    // The last character of the dotted address: one ending in .12 gives '2'.
    return g->local_ip[std::strlen(g->local_ip) - 1];
}

void remote_drop_incoming(QUAREL *q, int index)
{
    RemoteGlobals *g = quarel::remote_globals(q);
    if (!g || index < 0 || index >= kRemoteTableSize || g->socksin[index] <= 0)
        return;
    close(g->socksin[index]);
    // Marks the entry free for remote_listen. Left in place, the old number would be closed again
    // by remote_Cleanup, by when it might belong to another open file.
    g->socksin[index] = 0;
}

// Closes both directions before freeing the state that holds the descriptors. The engine's pointer
// is cleared as well, so a second call does nothing and ready_state can start anew.
void remote_Cleanup(QUAREL *q)
{
    RemoteGlobals *g = quarel::remote_globals(q);
    if (!g)
        return;
    for (int i = 0; i < kRemoteTableSize; i++) {
        if (g->socksout[i].fd > 0)
            close(g->socksout[i].fd);
        if (g->socksin[i] > 0)
            close(g->socksin[i]);
    }
    g->insrfd_count = g->chnrfd_count = 0;
    q->remoteGlobals = nullptr;
    mfree(q, g);
}

// Only forgets the pointer. remote_Cleanup needs that pointer to close the sockets, so it has to
// run first.
void remoteRESET(QUAREL *q) { q->remoteGlobals = nullptr; }

using namespace quarel::row_flags;

// Each row gives the size of its call structure and argument types in the order of that
// structure's pointers. All five run at init time only, and kEndOfRows must stay last.
const OpcodeEntry remote_rows[] = {
    {"remoteport", static_cast<uint16_t>(sizeof(RemotePortCall)), kInitOnly, "", "i", remoteport,
     nullptr, nullptr, nullptr, 0},
    {"insremot", static_cast<uint16_t>(sizeof(RemoteAssignCall)), kInitOnly, "", "SSm", insremot,
     nullptr, nullptr, nullptr, 0},
    {"insglobal", static_cast<uint16_t>(sizeof(RemoteAssignCall)), kInitOnly, "", "Sm", insglobal,
     nullptr, nullptr, nullptr, 0},
    {"midremot", static_cast<uint16_t>(sizeof(RemoteAssignCall)), kInitOnly, "", "SSm", midremot,
     nullptr, nullptr, nullptr, 0},
    {"midglobal", static_cast<uint16_t>(sizeof(RemoteAssignCall)), kInitOnly, "", "Sm", midglobal,
     nullptr, nullptr, nullptr, 0},
    quarel::kEndOfRows,
};

}  // extern "C"
