#pragma once

// A paced sender of syslog datagrams to 127.0.0.1 for the load benches: routine lines with a unique
// emergency record every N datagrams, many datagrams per system call.

#include <atomic>
#include <cstdint>

namespace olvane::bench {

struct SendPlan
{
    double rate = 100000; // datagrams per second; 0 sends as fast as possible
    double seconds = 10;
    long long emergency_every = 1000; // 0: routine lines only
    std::uint16_t port = 0;
    const std::atomic<bool>* keep_going = nullptr; // optional early stop
    // Added to every serial number, so several senders never send the same record.
    long long first_serial = 0;
};

struct SendResult
{
    long long sent = 0;
    long long emergencies = 0;
    double seconds = 0;
};

SendResult send_syslog_flood(const SendPlan& plan);

} // namespace olvane::bench
