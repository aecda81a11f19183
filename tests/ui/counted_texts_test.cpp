// Texts that count: one of a thing is said in the singular, wherever the number can be 1.

#include "alerting/earlier_alerts.h"
#include "alerting/link_supervisor.h"
#include "notify/link_email.h"
#include "notify/notification_settings.h"
#include "tests/support/log_capture.h"
#include "tests/ui/page_services.h"
#include "ui/overflow_window.h"
#include "ui/settings_tab.h"

#include <QLabel>
#include <QListWidget>
#include <QSpinBox>

#include <gtest/gtest.h>

namespace olvane {
namespace {

// Each wording is spelled out in full at 1 and above it, so a text that glued a fixed plural to
// its number would fail here.
TEST(CountedTexts, OneOfAThingIsSingular)
{
    NotificationSettings settings;
    settings.customer_name = QStringLiteral("Acme Clinic");
    EXPECT_TRUE(link_silent_email(settings, 1, QStringLiteral("none"), QStringLiteral("desk-7"))
                    .body.startsWith(QStringLiteral("No records from the phone system for 1 minute: 911 calls")));
    EXPECT_TRUE(link_silent_email(settings, 2, QStringLiteral("none"), QStringLiteral("desk-7"))
                    .body.startsWith(QStringLiteral("No records from the phone system for 2 minutes: 911 calls")));

    // The arguments are the calls shown again and those left out. Their sum, 3 + 1 = 4 in the
    // second case, decides noun and verb, so one call left out does not make the sentence
    // singular.
    EXPECT_EQ(EarlierAlerts::count_text(1, 0),
              QStringLiteral("1 emergency call from an earlier run is not acknowledged"));
    EXPECT_EQ(EarlierAlerts::count_text(3, 1),
              QStringLiteral("4 emergency calls from an earlier run are not acknowledged; the newest 3 are shown "
                             "again, the other 1 is in History"));

    OverflowWindow overflow;
    overflow.add_newest_rows({QStringLiteral("call")});
    // The heading follows these counts, not the rows: one row was added, yet it says 2. The note
    // on unlisted calls comes after the calls, hence the read of the last item.
    overflow.set_counts(2, 1);
    EXPECT_EQ(overflow.heading(), QStringLiteral("2 more emergency calls are waiting"));
    EXPECT_EQ(overflow.calls()->item(overflow.calls()->count() - 1)->text(),
              QStringLiteral("1 earlier call is not listed here; see History"));
    overflow.set_counts(1, 0);
    EXPECT_EQ(overflow.heading(), QStringLiteral("1 more emergency call is waiting"));
}

TEST(CountedTexts, ASilentLinkOfOneMinuteIsLoggedInTheSingular)
{
    testing::LogCapture log;
    NotificationSettings settings;
    settings.alerting.supervise_link = true;
    settings.alerting.supervise_minutes = 1;
    auto held = std::make_shared<SettingsHolder>(settings);
    // The hook below holds this by reference, so it is declared before the supervisor and
    // destroyed after it.
    qint64 clock = 0;
    LinkSupervisorHooks hooks;
    hooks.monotonic_ms = [&clock] { return clock; };
    hooks.last_arrival_ms = [] { return qint64(0); };
    LinkSupervisor supervisor(held, std::move(hooks));
    // The check at 0 ms must log nothing. At 60'000 ms the last arrival, fixed at 0, lies one
    // whole minute back, the limit set above, and exactly one error is expected from both checks.
    supervisor.check();
    clock = 60'000;
    supervisor.check();
    EXPECT_EQ(log.messages(QStringLiteral("ERROR")),
              QStringList{QStringLiteral("No records from the phone system for 1 minute")});
}

class MinutesWords : public testing::PageServices, public ::testing::Test
{
protected:
    MinutesWords()
    {
        // The tab is built on the email jobs, so they have to be created first.
        services.email = EmailJobs::create(services.database, services.messages, services.settings);
        tab = std::make_unique<SettingsTab>(services.paths, services.settings, services.email, dialogs, nullptr);
    }
    std::unique_ptr<SettingsTab> tab;
};

TEST_F(MinutesWords, EachFollowsItsNumber)
{
    const std::vector<std::pair<const char*, const char*>> rows{
        {"supervise_minutes_spin", "supervise_minutes_words"},
        {"silence_minutes_spin", "silence_minutes_words"},
    };
    for (const auto& [spin_name, words_name] : rows) {
        SCOPED_TRACE(spin_name);
        auto* spin = tab->findChild<QSpinBox*>(QLatin1String(spin_name));
        auto* words = tab->findChild<QLabel*>(QLatin1String(words_name));
        ASSERT_TRUE(spin && words);
        // QSpinBox signals a change of value, not a repeated one, so if the box already stands at
        // 1 the word must have been right from the start.
        spin->setValue(1);
        EXPECT_EQ(words->text(), QStringLiteral("minute"));
        spin->setValue(2);
        EXPECT_EQ(words->text(), QStringLiteral("minutes"));
    }
}

} // namespace
} // namespace olvane
