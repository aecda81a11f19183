#include "ui/settings_tab.h"

#include "notify/settings_store.h"

namespace olvane {

SettingsTab::SettingsTab(const AppServices& services, QWidget* parent) : QWidget(parent), services_(services) {}

void SettingsTab::save_email_settings() {}
void SettingsTab::send_test_email() {}

EmailFormValues SettingsTab::form_values() const
{
    return {};
}

} // namespace olvane
