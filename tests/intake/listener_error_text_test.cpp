/*
 * Checks the text shown to an operator when a port cannot be listened on: protocol, port, the
 * system's own words and an ending chosen by the Winsock number. A table covers the endings with
 * made-up errors, and a further test provokes a real bind failure for UDP and TCP. The shorter
 * form that pairs the system text with its number is checked last.
 */
#include "intake/listener_error_text.h"

#include <gtest/gtest.h>

#include <ostream>

namespace olvane {
namespace {

// One row of the ending table. The code and the winsock flag go into the socket error, while
// expected holds only the ending, because the test builds the part before it.
struct EndingCase
{
    // Becomes part of the test's name, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    int code;
    bool winsock;
    const char* protocol;
    const char* expected;
};

// The row's name, not its bytes, in the test list and in failures.
void PrintTo(const EndingCase& row, std::ostream* out)
{
    *out << row.name;
}

class ListenerErrorText : public ::testing::TestWithParam<EndingCase>
{
};

TEST_P(ListenerErrorText, EndingFollowsTheWinsockNumber)
{
    const EndingCase& row = GetParam();
    net::SocketError failure{row.code, row.winsock, "The system said no."};
    EXPECT_EQ(listener_error_text(row.protocol, failure, 514),
              std::string("Unable to listen on ") + row.protocol + " port 514: The system said no." + row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ListenerErrorText,
    ::testing::Values(
        EndingCase{"access_denied_names_the_protocol", 10013, true, "TCP",
                   "\n\nWindows denied access. Allow this program through Windows Defender Firewall for TCP port 514."},
        EndingCase{"address_in_use_names_another_copy", 10048, true, "UDP",
                   "\n\nAnother copy of Olvane or another program is already using this port."},
        EndingCase{"other_winsock_number", 10049, true, "UDP",
                   "\n\nConfirm Windows Defender Firewall allows inbound TCP and UDP port 514."},
        // Only a Winsock number picks the advice: an errno of the same value, or EADDRINUSE (98), does not.
        EndingCase{"errno_with_a_winsock_value", 10048, false, "TCP",
                   "\n\nConfirm Windows Defender Firewall allows inbound TCP and UDP port 514."},
        EndingCase{"posix_address_in_use", 98, false, "UDP",
                   "\n\nConfirm Windows Defender Firewall allows inbound TCP and UDP port 514."}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// The port appears twice in this text, in the opening and in the firewall advice, and both must
// follow the argument.
TEST(ListenerErrorTextPort, PortInTextIsTheGivenOne)
{
    net::SocketError failure{10013, true, "Access denied."};
    EXPECT_EQ(listener_error_text("UDP", failure, 5140),
              "Unable to listen on UDP port 5140: Access denied.\n\nWindows denied access. Allow this program "
              "through Windows Defender Firewall for UDP port 5140.");
}

// A real refused bind: the system's own words stand in the operator's text, with the general ending.
TEST(ListenerErrorTextPort, RefusedBindCarriesTheSystemsWords)
{
    for (const bool udp : {true, false}) {
        const std::string protocol = udp ? "UDP" : "TCP";
        SCOPED_TRACE(protocol);
        net::SocketError error;
        const auto open = [&] { return udp ? net::create_udp_socket(error) : net::create_tcp_socket(error); };
        const net::SocketHandle first = open();
        // Port 0 lets the system choose a free port, which local_port reads back for the second
        // bind.
        ASSERT_TRUE(net::bind_ipv4(first, "127.0.0.1", 0, error)) << error.text;
        // Only TCP goes on to listen; for UDP the condition is already true and listen_on is not
        // called.
        ASSERT_TRUE(udp || net::listen_on(first, 8, error)) << error.text;
        const net::SocketHandle second = open();
        ASSERT_TRUE(net::set_exclusive_address_use(second, error)) << error.text;
        // Same address and port as the first socket, which is still open, so this bind has to fail
        // and fill error.
        const bool bound = net::bind_ipv4(second, "127.0.0.1", net::local_port(first), error);
        // Both sockets are closed before the assertions, since a failed ASSERT returns from the
        // test at once. The closing calls are not given error, so the bind's text is still there
        // to compare.
        net::close_socket(second);
        net::close_socket(first);
        ASSERT_FALSE(bound);
        ASSERT_FALSE(error.text.empty());
        EXPECT_EQ(listener_error_text(protocol, error, 514),
                  "Unable to listen on " + protocol + " port 514: " + error.text +
                      "\n\nConfirm Windows Defender Firewall allows inbound TCP and UDP port 514.");
    }
}

TEST(SocketErrorDetails, SystemTextThenTheNumber)
{
    EXPECT_EQ(socket_error_details({98, false, "Address already in use"}), "Address already in use (error 98)");
    EXPECT_EQ(socket_error_details({10048, true, "Only one usage of each socket address is normally permitted."}),
              "Only one usage of each socket address is normally permitted. (error 10048)");
    // With no system text the number stands alone, without brackets.
    EXPECT_EQ(socket_error_details({104, false, ""}), "error 104");
}

} // namespace
} // namespace olvane
