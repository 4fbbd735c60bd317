// The input is the byte stream a remote peer sends to a destination host:
// it arrives in two parts on the engine's incoming connection while the
// engine performs, and is read as messages and dispatched.
#include "fuzz_support.h"
#include "engine/performance/remote.h"

#include <sys/socket.h>

namespace {
const std::string kOrchestra = std::string(fuzzsupport::kRates) +
                               "remoteport 40002\n"
                               "instr 1\ni1 = p4\nk1 = p3\nendin\n";
constexpr size_t kMaxInput = 65536;  // fits a local socket's buffer

void write_part(int fd, const uint8_t *data, size_t size)
{
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    fuzzsupport::enter_scratch_directory();
    quarel::remote_use_address("127.0.0.1", 100);
    QUAREL *q = quarelCreate(nullptr);
    if (!q)
        return 0;
    quarelSetMessageCallback(q, fuzzsupport::discard);
    const char *argv[] = {"quarel", "-n", "-d", "-m0", nullptr};
    if (quarelCompileFromStrings(q, kOrchestra.c_str(), "f0 1\n", 4, const_cast<char **>(argv)) ==
        0) {
        int pair[2];
        int *in = getRemoteSocksIn(q);
        if (in && socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
            in[0] = pair[0];  // closed by the engine's cleanup
            size_t half = size / 2;
            write_part(pair[1], data, half);
            int i = 0;
            for (; i < 5 && quarelPerformKsmps(q) == 0; i++) {
            }
            write_part(pair[1], data + half, size - half);
            close(pair[1]);
            for (; i < 100 && quarelPerformKsmps(q) == 0; i++) {
            }
        }
    }
    quarelDestroy(q);
    return 0;
}
