#include "tests/support/fake_login_manager.h"

namespace olvane::testing {

bool FakeLoginManager::start(bool with_manager, QString& why_not)
{
    return bus_.start(why_not) && (!with_manager || start_manager(why_not));
}

bool FakeLoginManager::start_manager(QString& why_not, bool hanging)
{
    manager_ = bus_.start_standin("fake_login1.py", hanging ? QStringList{QStringLiteral("--hang")} : QStringList{},
                                  QStringLiteral("login manager"), why_not);
    return manager_ != nullptr;
}

std::optional<QByteArray> FakeLoginManager::next_report(int timeout_ms)
{
    return manager_ ? manager_->read_line(timeout_ms) : std::nullopt;
}

} // namespace olvane::testing
