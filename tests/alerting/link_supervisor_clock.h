/*
 * Drives a LinkSupervisor without real waiting. A test sets stamp for the last arrival, calls at
 * to move the clock and run one check, then reads the emitted minutes, the rings and the log.
 */
#pragma once

#include "alerting/link_supervisor.h"
#include "notify/notification_settings.h"
#include "tests/support/log_capture.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace olvane::testing {

// In milliseconds, the unit of the clock and of the arrival stamp.
constexpr qint64 MINUTE = 60'000;

// The supervisor on a clock and an arrival stamp the test sets.
class LinkSupervisorTest : public ::testing::Test
{
protected:
    LinkSupervisorTest() { hold(supervised(15)); }

    static NotificationSettings supervised(int minutes)
    {
        NotificationSettings settings;
        settings.customer_name = QStringLiteral("Acme Clinic");
        settings.alerting.supervise_link = true;
        settings.alerting.supervise_minutes = minutes;
        return settings;
    }
    void hold(NotificationSettings settings) { settings_->replace(std::move(settings)); }

    // Built at the first use, so a test can replace the settings before the supervisor sees them.
    // The spy is attached in the same step, ahead of the first check, so no signal is lost.
    LinkSupervisor& supervisor()
    {
        if (!supervisor_) {
            LinkSupervisorHooks hooks;
            hooks.monotonic_ms = [this] { return clock; };
            hooks.last_arrival_ms = [this] { return stamp; };
            hooks.host_name = [] { return QStringLiteral("desk-7"); };
            hooks.ring_trouble = [this] { ++rings; };
            supervisor_ = std::make_unique<LinkSupervisor>(settings_, std::move(hooks));
            spy = std::make_unique<QSignalSpy>(supervisor_.get(), &LinkSupervisor::silence_changed);
        }
        return *supervisor_;
    }
    // Moves the clock on and looks.
    void at(qint64 ms)
    {
        clock = ms;
        supervisor().check();
    }
    // Needs an earlier call of at or supervisor, since the spy does not exist before that.
    QList<int> signals_seen() const
    {
        QList<int> seen;
        for (const QList<QVariant>& arguments : *spy)
            seen << arguments.at(0).toInt();
        return seen;
    }

    LogCapture log;
    std::shared_ptr<SettingsHolder> settings_ = std::make_shared<SettingsHolder>();
    qint64 clock = 1'000'000;
    qint64 stamp = 0;
    int rings = 0;
    // Declared after the clock, stamp and rings its hooks refer to, so it is destroyed before
    // them.
    std::unique_ptr<LinkSupervisor> supervisor_;
    std::unique_ptr<QSignalSpy> spy;
};

} // namespace olvane::testing
