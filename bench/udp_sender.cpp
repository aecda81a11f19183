/*
 * Sends numbered syslog lines over UDP to a loopback port for a set time and counts what the
 * kernel accepted. Each one-millisecond slice earns a burst, which goes out in batches through
 * sendmmsg. The running total of sent datagrams numbers the records, so both the text and the
 * emergency count derive from it, and a datagram the kernel did not take has its serial used
 * again.
 */
#include "udp_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace olvane::bench {

SendResult send_syslog_flood(const SendPlan& plan)
{
    using Clock = std::chrono::steady_clock;
    const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(plan.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);

    // Batches of datagrams per system call, so one sender thread can offer more than the receiver takes.
    constexpr int BATCH = 64;
    // Per thread, because several senders may run this function at once. The iovecs point into it,
    // so a batch must be sent before the next one is formatted.
    static thread_local char lines[BATCH][256];
    iovec vectors[BATCH];
    mmsghdr headers[BATCH];
    // Zeroed headers carry no address, so datagrams go to the connected one.
    std::memset(headers, 0, sizeof headers);

    SendResult result;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(plan.seconds));
    // Paced in slices of one millisecond so the rate holds without a busy wait per datagram.
    const double per_slice = plan.rate / 1000.0;
    // Carries the fraction of a datagram between slices: at 2500 per second each slice earns 2.5,
    // so bursts alternate between 2 and 3.
    double owed = 0;
    auto slice = start;
    const auto is_emergency = [&](long long serial) {
        return plan.emergency_every > 0 && serial % plan.emergency_every == 0;
    };
    while (Clock::now() < end && (!plan.keep_going || plan.keep_going->load())) {
        long long burst = 4 * BATCH;
        if (plan.rate > 0) {
            owed += per_slice;
            burst = static_cast<long long>(owed);
            owed -= static_cast<double>(burst);
        }
        while (burst > 0) {
            const int count = static_cast<int>(std::min<long long>(burst, BATCH));
            for (int i = 0; i < count; ++i) {
                const long long serial = plan.first_serial + result.sent + i + 1;
                int length;
                if (is_emergency(serial)) {
                    length = std::snprintf(lines[i], sizeof lines[i],
                                           "Emergency call blocked! Location:\"Floor %lld\" Dialled:911 FailCause:\"No "
                                           "channel\" Usr:%lld:\"Caller\" Extn:%lld:12:TDM:M1P2",
                                           serial, serial % 9000 + 1000, serial % 9000 + 1000);
                } else {
                    length = std::snprintf(lines[i], sizeof lines[i],
                                           "<134>Dec 20 10:15:42 ipo-se-01 systemd[%lld]: Started Session %lld of "
                                           "user root.",
                                           serial % 30000, serial);
                }
                // snprintf returns the full text length even when it cuts, so both templates must
                // stay below 256 bytes.
                vectors[i] = iovec{lines[i], static_cast<std::size_t>(length)};
                headers[i].msg_hdr.msg_iov = &vectors[i];
                headers[i].msg_hdr.msg_iovlen = 1;
            }
            const int sent = ::sendmmsg(socket, headers, static_cast<unsigned>(count), 0);
            // Gives up the rest of this burst; it is not added back to owed.
            if (sent <= 0)
                break;
            // Must run before result.sent advances, since the serials are recomputed from it.
            for (int i = 0; i < sent; ++i)
                result.emergencies += is_emergency(plan.first_serial + result.sent + i + 1) ? 1 : 0;
            result.sent += sent;
            burst -= sent;
        }
        if (plan.rate > 0) {
            // The deadline advances from the previous one, not from now, so late slices run
            // without sleeping until the schedule is caught up.
            slice += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(slice);
        }
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(socket);
    return result;
}

} // namespace olvane::bench
