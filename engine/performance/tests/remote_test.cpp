// Remote events over loopback: the wire bytes, a source sending its remote
// instrument, a destination playing what it receives, and the checks on
// peers, lengths and assignments.
#include "engine/performance/remote.h"
#include "engine/score/score.h"
#include "io/midi_state.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Bounds on waits for a peer: far beyond what a loaded machine needs, they
// only end a test whose connection never comes.
constexpr int kPeerWaitMs = 30000;

uint32_t le32(const unsigned char *b)
{
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

float lefloat(const unsigned char *b)
{
    uint32_t v = le32(b);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

void put32(std::vector<unsigned char> &out, uint32_t v)
{
    for (int k = 0; k < 4; k++)
        out.push_back(static_cast<unsigned char>(v >> (8 * k)));
}

// A TCP port the system finds free on every address, held for as long as
// this lives: a port given up before the engine binds it can go to another
// program's socket meanwhile (tests run in parallel). The holding socket is
// bound with SO_REUSEADDR and never listens, so the engine, which binds
// with SO_REUSEADDR too, can still listen on the port.
struct ReservedPort {
    int fd = -1;
    int port = 0;
    ReservedPort()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~ReservedPort() { close(fd); }
    ReservedPort(const ReservedPort &) = delete;
    ReservedPort &operator=(const ReservedPort &) = delete;
};

// Connects from `from` to 127.0.0.1:port, retrying while the engine is not
// yet listening; -1 once kPeerWaitMs have gone by.
int connect_from(const char *from, int port)
{
    for (int attempt = 0; attempt < kPeerWaitMs / 10; attempt++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_aton(from, &local.sin_addr);
        bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_aton("127.0.0.1", &to.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0)
            return fd;
        close(fd);
        usleep(10000);
    }
    return -1;
}

// A listener standing in for a destination host at `address`, on a port
// the system chooses for it.
struct TestListener {
    int fd = -1;
    int port = 0;
    explicit TestListener(const char *address)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_aton(address, &a.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd, 5), 0);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~TestListener() { close(fd); }
    // Accepts one connection and reads it to its end (bounded wait).
    std::vector<unsigned char> read_one()
    {
        std::vector<unsigned char> got;
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, kPeerWaitMs) <= 0)
            return got;
        int c = accept(fd, nullptr, nullptr);
        unsigned char buf[4096];
        for (;;) {
            pollfd pc{c, POLLIN, 0};
            if (poll(&pc, 1, kPeerWaitMs) <= 0)
                break;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        close(c);
        return got;
    }
};

// An engine whose own address is set by the test; compiles, then performs
// period by period under the test's control.
struct RemoteEngine {
    QUAREL *q = nullptr;
    std::string messages;
    int compileResult = 0;
    int periods = 0;
    std::atomic<int> accepted{0};  // connections the engine has taken

    RemoteEngine(const char *ownAddress, int acceptTimeoutMs = kPeerWaitMs)
    {
        quarel::remote_use_address(ownAddress, acceptTimeoutMs);
        q = quarelCreate(this);
        quarelSetMessageCallback(q, record);
    }
    ~RemoteEngine()
    {
        quarelDestroy(q);
        quarel::remote_use_address("", 0);
    }
    RemoteEngine(const RemoteEngine &) = delete;
    RemoteEngine &operator=(const RemoteEngine &) = delete;

    int compile(const std::string &orchestra, const char *score)
    {
        std::string orc = "sr = 1000\nkr = 100\nksmps = 10\nnchnls = 1\n" + orchestra;
        const char *argv[] = {"quarel", "-n", "-d"};
        compileResult = quarelCompileFromStrings(q, orc.c_str(), score, 3,
                                                 const_cast<char **>(argv));
        return compileResult;
    }
    // Performs up to n periods; false once the performance has ended.
    bool perform(int n)
    {
        for (int i = 0; i < n; i++)
            if (quarelPerformKsmps(q) != 0)
                return false;
            else
                periods++;
        return true;
    }
    void finish()
    {
        while (perform(100)) {
        }
    }
    static void record(QUAREL *q, int, const char *format, va_list args)
    {
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        auto *eng = static_cast<RemoteEngine *>(quarelGetHostData(q));
        eng->messages += text;
        if (std::strstr(text, "accepted, conn="))
            eng->accepted++;
    }
    size_t count(const std::string &what) const
    {
        size_t n = 0;
        for (size_t at = messages.find(what); at != std::string::npos;
             at = messages.find(what, at + 1))
            n++;
        return n;
    }
};

std::vector<unsigned char> score_message(float instr, float dur, float p4)
{
    EventBlock e{};
    e.opcode = 'i';
    e.pfieldCount = 4;
    e.p[1] = instr;
    e.p[3] = dur;
    e.p[4] = p4;
    std::vector<unsigned char> out(quarel::remote_score_size(4));
    quarel::encode_score_event(e, out.data());
    return out;
}

const char *kPrinter = "instr 1\nprint p4\nendin\n";

TEST(RemoteWire, ScoreEventAndMidiMessageBytes)
{
    EventBlock e{};
    e.stringArgument = reinterpret_cast<char *>(&e);  // never sent
    e.opcode = 'i';
    e.pfieldCount = 3;
    e.p2Unwarped = 1.5f;
    e.p3Unwarped = 2.0f;
    e.p[0] = 0.0f;
    e.p[1] = 7.0f;
    e.p[2] = 0.25f;
    e.p[3] = -3.0f;
    ASSERT_EQ(quarel::remote_score_size(3), 40u);
    unsigned char b[40];
    quarel::encode_score_event(e, b);
    EXPECT_EQ(le32(b), 40u);
    EXPECT_EQ(le32(b + 4), 1u);
    EXPECT_EQ(le32(b + 8), 0u);
    EXPECT_EQ(b[12], 'i');
    EXPECT_EQ(b[13], 0);
    EXPECT_EQ(b[14] | b[15] << 8, 3);
    EXPECT_EQ(lefloat(b + 16), 1.5f);
    EXPECT_EQ(lefloat(b + 20), 2.0f);
    EXPECT_EQ(lefloat(b + 28), 7.0f);
    EXPECT_EQ(lefloat(b + 32), 0.25f);
    EXPECT_EQ(lefloat(b + 36), -3.0f);

    EventBlock back{};
    back.stringArgument = reinterpret_cast<char *>(&back);
    ASSERT_TRUE(quarel::decode_score_event(b + 8, 32, back));
    EXPECT_EQ(back.stringArgument, nullptr);
    EXPECT_EQ(back.pfieldCount, 3);
    EXPECT_EQ(back.p[3], -3.0f);
    EXPECT_FALSE(quarel::decode_score_event(b + 8, 31, back));  // count does not fit

    MidiInputEvent m{0x90, 5, 60, 100};
    unsigned char mb[16];
    quarel::encode_midi_event(m, kRemoteMidiEvent, mb);
    EXPECT_EQ(le32(mb), 16u);
    EXPECT_EQ(le32(mb + 4), 2u);
    const int fields[] = {0x90, 5, 60, 100};
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(mb[8 + 2 * k] | mb[9 + 2 * k] << 8, fields[k]);
}

TEST(RemoteSource, SendsItsRemoteInstrumentAndTheEndInsteadOfPlayingIt)
{
    TestListener listener("127.0.0.9");
    const int port = listener.port;
    std::vector<unsigned char> got;
    RemoteEngine eng("127.0.0.1");
    std::string orc = "remoteport " + std::to_string(port) +
                      "\ninsremot \"127.0.0.1\", \"127.0.0.9\", 1\n" + kPrinter;
    ASSERT_EQ(eng.compile(orc, "i1 0 0.1 7\ne\n"), 0) << eng.messages;
    std::thread reader([&] { got = listener.read_one(); });
    eng.finish();
    quarelCleanup(eng.q);  // closes the connection: the reader sees its end
    reader.join();
    EXPECT_NE(eng.messages.find("--->  Connected. "), std::string::npos);
    EXPECT_EQ(eng.count("p4 = 7"), 0u) << eng.messages;
    ASSERT_GE(got.size(), 44u + 8u);
    EXPECT_EQ(le32(got.data()), 44u);
    EXPECT_EQ(got[12], 'i');
    EXPECT_EQ(lefloat(got.data() + 28), 1.0f);
    EXPECT_EQ(lefloat(got.data() + 40), 7.0f);
    // the last message is the score end
    size_t at = 0, last = 0;
    while (at + 8 <= got.size()) {
        last = at;
        at += le32(got.data() + at);
    }
    EXPECT_EQ(at, got.size());
    EXPECT_EQ(got[last + 12], 'e');
}

TEST(RemoteSource, QueuedEventsOtherThanNotesStayLocal)
{
    TestListener listener("127.0.0.9");
    const int port = listener.port;
    std::vector<unsigned char> got;
    RemoteEngine eng("127.0.0.1");
    // A queued "f" event whose p1 is a remote instrument's number still
    // makes its table here.
    std::string orc = "remoteport " + std::to_string(port) +
                      "\ninsremot \"127.0.0.1\", \"127.0.0.9\", 1\n"
                      "event_i \"f\", 1, 0.1, 8, 10, 1\n"
                      "instr 2\nilen = ftlen(1)\nprint ilen\nendin\n";
    ASSERT_EQ(eng.compile(orc, "i2 0.5 0.1\ne 1\n"), 0) << eng.messages;
    std::thread reader([&] { got = listener.read_one(); });
    eng.finish();
    quarelCleanup(eng.q);
    reader.join();
    EXPECT_EQ(eng.count("ilen = 8.000"), 1u) << eng.messages;
    EXPECT_FALSE(got.empty());  // "f" events are sent as well as played
}

// The destination accepts the named source only, then plays what it sends.
struct DestinationRun {
    ReservedPort reserved;
    RemoteEngine eng{"127.0.0.1"};
    int fd = -1;
    void start(std::vector<const char *> peers)
    {
        const int port = reserved.port;
        std::string orc = "remoteport " + std::to_string(port) +
                          "\ninsremot \"127.0.0.2\", \"127.0.0.1\", 1\n" + kPrinter;
        std::thread peer([&] {
            for (const char *from : peers) {
                int c = connect_from(from, port);
                if (from == peers.back()) {
                    fd = c;
                } else if (c >= 0) {
                    pollfd pc{c, POLLIN, 0};
                    poll(&pc, 1, kPeerWaitMs);  // refused: closed by the engine
                    close(c);
                }
            }
        });
        eng.compile(orc, "f0 1\ne\n");
        peer.join();
    }
    ~DestinationRun()
    {
        if (fd >= 0)
            close(fd);
    }
    void send_bytes(const unsigned char *b, size_t n) { ASSERT_EQ(send(fd, b, n, 0), ssize_t(n)); }
};

TEST(RemoteDestination, PlaysAReceivedEventAlsoWhenSplitOrCarryingAStringField)
{
    DestinationRun run;
    run.start({"127.0.0.2"});
    ASSERT_EQ(run.eng.compileResult, 0) << run.eng.messages;
    ASSERT_GE(run.fd, 0);
    EXPECT_NE(run.eng.messages.find("accepted, conn="), std::string::npos);
    auto one = score_message(1, 0.05f, 7);
    run.send_bytes(one.data(), one.size());
    EXPECT_TRUE(run.eng.perform(3));
    EXPECT_EQ(run.eng.count("p4 = 7"), 1u) << run.eng.messages;

    auto split = score_message(1, 0.05f, 8);
    run.send_bytes(split.data(), 13);
    EXPECT_TRUE(run.eng.perform(3));
    EXPECT_EQ(run.eng.count("p4 = 8"), 0u);
    run.send_bytes(split.data() + 13, split.size() - 13);
    EXPECT_TRUE(run.eng.perform(3));
    EXPECT_EQ(run.eng.count("p4 = 8"), 1u) << run.eng.messages;

    auto withString = score_message(1, 0.05f, 9);
    std::memset(withString.data() + 8, 0xAB, 4);
    run.send_bytes(withString.data(), withString.size());
    run.eng.finish();
    EXPECT_EQ(run.eng.count("p4 = 9"), 1u) << run.eng.messages;
}

TEST(RemoteDestination, RefusesAnotherPeerAndThenAcceptsTheSource)
{
    DestinationRun run;
    run.start({"127.0.0.3", "127.0.0.2"});
    ASSERT_EQ(run.eng.compileResult, 0) << run.eng.messages;
    EXPECT_EQ(run.eng.count("refused a connection from 127.0.0.3"), 1u) << run.eng.messages;
    EXPECT_EQ(run.eng.count("accepted, conn="), 1u);
}

TEST(RemoteDestination, AMissingSourceEndsTheWaitWithAnInitError)
{
    ReservedPort reserved;
    RemoteEngine eng("127.0.0.1", 200);
    std::string orc = "remoteport " + std::to_string(reserved.port) +
                      "\ninsremot \"127.0.0.2\", \"127.0.0.1\", 1\n" + kPrinter;
    eng.compile(orc, "e\n");
    EXPECT_NE(eng.messages.find("Failed to open port to listen"), std::string::npos)
        << eng.messages;
}

TEST(RemoteDestination, UnreadableMessagesCloseTheConnectionAndThePerformanceGoesOn)
{
    std::vector<unsigned char> zero, huge, count;
    put32(zero, 0);
    put32(zero, 1);
    put32(huge, 100000);
    put32(huge, 1);
    auto tooMany = score_message(1, 0.05f, 7);
    tooMany[14] = 0xff;  // a count far beyond the length
    tooMany[15] = 0x0f;
    for (auto *bad : {&zero, &huge, &tooMany}) {
        DestinationRun run;
        run.start({"127.0.0.2"});
        ASSERT_EQ(run.eng.compileResult, 0) << run.eng.messages;
        run.send_bytes(bad->data(), bad->size());
        auto after = score_message(1, 0.05f, 5);
        run.send_bytes(after.data(), after.size());
        run.eng.finish();
        EXPECT_EQ(run.eng.count("unreadable message"), 1u) << run.eng.messages;
        EXPECT_EQ(run.eng.count("p4 = 5"), 0u);
        EXPECT_GE(run.eng.periods, 99);  // on to the score's end
    }
}

TEST(RemoteDestination, TwoStatementsBetweenTheSameHostsGiveTwoConnections)
{
    ReservedPort reserved;
    const int port = reserved.port;
    RemoteEngine eng("127.0.0.1");
    std::string orc = "remoteport " + std::to_string(port) +
                      "\ninsremot \"127.0.0.2\", \"127.0.0.1\", 1\n"
                      "insremot \"127.0.0.2\", \"127.0.0.1\", 2\n" + kPrinter;
    int a = -1, b = -1;
    std::thread peer([&] {
        a = connect_from("127.0.0.2", port);
        // The engine listens anew for each statement: a second connection
        // made before the first was taken would wait on the listener that
        // closes with it.
        for (int waited = 0; eng.accepted == 0 && waited < kPeerWaitMs; waited++)
            usleep(1000);
        b = connect_from("127.0.0.2", port);
    });
    eng.compile(orc, "f0 1\ne\n");
    peer.join();
    ASSERT_EQ(eng.compileResult, 0) << eng.messages;
    EXPECT_EQ(eng.count("accepted, conn="), 2u) << eng.messages;
    auto ev = score_message(1, 0.05f, 3);
    ASSERT_GE(b, 0);
    EXPECT_EQ(send(b, ev.data(), ev.size(), 0), ssize_t(ev.size()));
    eng.finish();
    EXPECT_EQ(eng.count("p4 = 3"), 1u) << eng.messages;
    close(a);
    close(b);
}

// With no address set, the host's own is looked up: the result goes to the
// message callback, never to standard output.
TEST(RemoteSetUp, OwnAddressIsReportedThroughTheMessageCallback)
{
    ReservedPort reserved;
    RemoteEngine eng("");
    testing::internal::CaptureStdout();
    eng.compile("remoteport " + std::to_string(reserved.port) + "\n" + kPrinter, "i1 0 0.05 4\ne\n");
    if (eng.compileResult == 0)
        eng.finish();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(eng.count("IP: ") == 1 || eng.count("unable to get local ip address") == 1)
        << eng.messages;
}

TEST(RemoteAssign, RolesArgumentsAndRepeatedAssignments)
{
    struct Case {
        const char *header;
        const char *message;  // null: none expected, instrument plays here
    } cases[] = {
        {"insremot \"127.0.0.2\", \"127.0.0.3\", 1", nullptr},
        {"insremot \"127.0.0.1\", \"127.0.0.9\"", "missing instr nos"},
        {"insglobal \"127.0.0.1\"", "missing instr nos"},
        {"midremot \"127.0.0.1\", \"127.0.0.9\"", "missing channel nos"},
        {"insglobal \"127.0.0.1\", 0", "illegal instr no"},
        {"insglobal \"127.0.0.1\", 129", "illegal instr no"},
        {"midglobal \"127.0.0.1\", 0", "illegal channel no"},
        {"midglobal \"127.0.0.1\", 17", "illegal channel no"},
        {"insremot \"127.0.0.1\", \"127.0.0.9\", 0", "illegal instr no"},
        {"insremot \"127.0.0.1\", \"127.0.0.9\", 3\ninsglobal \"127.0.0.1\", 3",
         "insno already specific remote"},
        {"insglobal \"127.0.0.1\", 3\ninsremot \"127.0.0.1\", \"127.0.0.9\", 3",
         "insno already remote"},
        {"midremot \"127.0.0.1\", \"127.0.0.9\", 3\nmidglobal \"127.0.0.1\", 3",
         "channel already specific remote"},
    };
    for (const Case &c : cases) {
        TestListener listener("127.0.0.9");
        const int port = listener.port;
        RemoteEngine eng("127.0.0.1");
        std::string orc = "remoteport " + std::to_string(port) + "\n" + c.header + "\n" + kPrinter;
        eng.compile(orc, "i1 0 0.05 4\ne\n");
        if (eng.compileResult == 0)
            eng.finish();
        if (c.message) {
            EXPECT_NE(eng.messages.find(c.message), std::string::npos) << c.header << "\n"
                                                                        << eng.messages;
        } else {
            EXPECT_EQ(eng.count("p4 = 4"), 1u) << c.header << "\n" << eng.messages;
            EXPECT_EQ(eng.messages.find("Connected"), std::string::npos);
        }
    }
}

}  // namespace
