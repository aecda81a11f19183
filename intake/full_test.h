#pragma once

#include <QString>

#include <cstdint>
#include <string>

namespace olvane {

// The operator's full test: a marked test record that takes the whole road of a real emergency call.
inline constexpr const char* FULL_TEST_RECORD =
    "TEST ONLY - Emergency call blocked! Location:\"Test Location\" Dialled:*711 "
    "FailCause:\"Test - No actual call\" Usr:238:\"Olvane Test\" Extn:238:130:TDM:M1P30";

// Sends FULL_TEST_RECORD in one datagram to the UDP listener on 127.0.0.1 at port. False with the
// system's reason in error_text when it cannot be sent.
bool send_full_test(std::uint16_t port, std::string& error_text);

// A test record, by the mark the alert e-mail goes by too.
inline bool is_test_record(const QString& raw_message)
{
    return raw_message.startsWith(QLatin1String("TEST ONLY"), Qt::CaseInsensitive);
}

// What marks a test alert for the operator while the option is on.
inline constexpr char16_t TEST_ALERT_MARK[] = u"TEST \u2014 no emergency";

} // namespace olvane
