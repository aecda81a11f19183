/*
 * Starts two named threads and has each report, through a promise, the name it sees for itself, so
 * the test body waits for the thread before it compares anything.
 */
#include "base/background_thread.h"

#include "base/diagnostic_log.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <string>

namespace olvane {
namespace {

// What `top -H` and a profiler show, and what the log writes, for a stage's thread.
TEST(BackgroundThread, IsNamedAfterItsStageForTheSystemAndTheLog)
{
    std::promise<std::pair<std::string, std::string>> names;
    auto seen = names.get_future();
    start_background_thread("classify_large", [&names] {
        char os_name[32] = {};
        pthread_getname_np(pthread_self(), os_name, sizeof os_name);
        names.set_value({os_name, current_thread_name()});
    });
    const auto [os_name, log_name] = seen.get();
    EXPECT_EQ(os_name, "classify_large");
    // The log's form wraps the stage name, "Thread-" first and the name in brackets, so both ends
    // are checked and the part between is left open.
    EXPECT_TRUE(log_name.rfind("Thread-", 0) == 0) << log_name;
    EXPECT_TRUE(log_name.find(" (classify_large)") != std::string::npos) << log_name;

    std::promise<std::string> long_name;
    auto cut = long_name.get_future();
    start_background_thread("handle_tcp_connection", [&long_name] {
        char os_name[32] = {};
        pthread_getname_np(pthread_self(), os_name, sizeof os_name);
        long_name.set_value(os_name);
    });
    // Linux keeps 15 characters of a thread name: "classify_large" has 14 and stays whole, while
    // this one has 21 and loses its last six.
    EXPECT_EQ(cut.get(), "handle_tcp_conn") << "cut to what the system allows, not refused";
}

} // namespace
} // namespace olvane
