/*
 * Compares the text that format_event builds from an event record and a customer name with the
 * exact text expected. The result is fifteen "label: value" lines in a fixed order, joined by line
 * breaks with none after the last. One test uses a well-filled record, one a nearly empty record
 * to bring out the fallback words, and one changes only the customer name.
 */
#include "base/event_summary.h"

#include <QString>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace olvane {
namespace {

// The full test record as the parser reads it on 1 May 2024 at 13:05:09.
EventRecord full_test_event()
{
    EventRecord event;
    // The time is already text and appears in the summary unchanged.
    event.received_at = u"2024-05-01 01:05:09 PM"_s;
    event.source_ip = u"127.0.0.1"_s;
    event.dialed = u"*711"_s;
    event.result = u"Blocked / Failed"_s;
    event.failure_cause = u"Test - No actual call"_s;
    event.user_name = u"Olvane Test"_s;
    // Both extension fields hold 238, and the summary has a single Extension line for them.
    event.user_extension = u"238"_s;
    event.base_extension = u"238"_s;
    event.extension_id = u"130"_s;
    event.telephone_type = u"TDM"_s;
    event.module = u"1"_s;
    event.port = u"30"_s;
    event.location = u"Test Location"_s;
    // The raw message is part of the record but has no line in the summary.
    event.raw_message = u"TEST ONLY Emergency Dialled:*711"_s;
    return event;
}

TEST(EventSummary, FullTestEventWithoutCustomer)
{
    // The empty customer name becomes "Not configured". Comparing the whole text pins the order of
    // the lines as well, so a new, moved or renamed line has to be changed here too.
    EXPECT_EQ(format_event(full_test_event(), QString()), u"Customer / site: Not configured\n"
                                                          u"Received: 2024-05-01 01:05:09 PM\n"
                                                          u"Avaya source: 127.0.0.1\n"
                                                          u"Number dialed: *711\n"
                                                          u"Result: Blocked / Failed\n"
                                                          u"Failure cause: Test - No actual call\n"
                                                          u"User name: Olvane Test\n"
                                                          u"Extension: 238\n"
                                                          u"Location: Test Location\n"
                                                          u"Telephone type: TDM\n"
                                                          u"Extension ID: 130\n"
                                                          u"Module: 1\n"
                                                          u"Port: 30\n"
                                                          u"Called number: Not reported\n"
                                                          u"ELIN: Not reported"_s);
}

TEST(EventSummary, EmptyFieldsShowTheirFallbackWords)
{
    EventRecord event;
    event.received_at = u"2024-05-01 09:00:00 AM"_s;
    // This "Unknown" comes from the record itself, so the Number dialed line shows a value and not
    // a fallback.
    event.dialed = u"Unknown"_s;
    event.result = u"Emergency Call"_s;
    event.raw_message = u"emergency"_s;
    // The fallback depends on the line: "Not configured" for user name and location, "None
    // reported" for the failure cause, "Not reported" for called number and ELIN, and "Unknown"
    // for the other empty ones.
    EXPECT_EQ(format_event(event, u"Harbour Clinic"_s), u"Customer / site: Harbour Clinic\n"
                                                        u"Received: 2024-05-01 09:00:00 AM\n"
                                                        u"Avaya source: Unknown\n"
                                                        u"Number dialed: Unknown\n"
                                                        u"Result: Emergency Call\n"
                                                        u"Failure cause: None reported\n"
                                                        u"User name: Not configured\n"
                                                        u"Extension: Unknown\n"
                                                        u"Location: Not configured\n"
                                                        u"Telephone type: Unknown\n"
                                                        u"Extension ID: Unknown\n"
                                                        u"Module: Unknown\n"
                                                        u"Port: Unknown\n"
                                                        u"Called number: Not reported\n"
                                                        u"ELIN: Not reported"_s);
}

TEST(EventSummary, CustomerLineFollowsTheNameGivenNow)
{
    // The name is an argument and not part of the record, so one unchanged event can be shown
    // under either name.
    const EventRecord event = full_test_event();
    // The line break in the expected start makes sure the name ends there and nothing follows it
    // on the line.
    EXPECT_TRUE(format_event(event, u"Old Name"_s).startsWith(u"Customer / site: Old Name\n"_s));
    EXPECT_TRUE(format_event(event, u"New Name"_s).startsWith(u"Customer / site: New Name\n"_s));
}

} // namespace
} // namespace olvane
