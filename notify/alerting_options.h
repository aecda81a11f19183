#pragma once

#include "notify/alerting_settings.h"

#include <QString>

#include <span>
#include <variant>

namespace olvane {

// Where an option's control sits in the "Alerting" group's grid. A check box in column 0 ends where a number
// follows it in its row, else reaches across columns 0 to 2; in column 3 it sits at the right. A number sits
// in column 1 with its unit in column 2, a text in column 3; either, when it has a label of its own, has that
// label in column 0 (a text's across columns 0 to 2), indented as far as the texts of the boxes.
struct FormCell
{
    int row = 0;
    int column = 0;
};

// One option of the "Alerting" group: the settings file, the form, the checks while saving and the user
// guide's table are all made from these rows. Its default is the member's own initial value.
struct AlertingOption
{
    using Member = std::variant<bool AlertingSettings::*, int AlertingSettings::*, QString AlertingSettings::*>;

    // The settings file's member, and the start of its control's object name ("_check", "_spin", "_entry").
    const char* key = nullptr;
    Member member;
    // A number's range: a file's number is brought into it, the form offers only it.
    int minimum = 0;
    int maximum = 0;
    // The box's text; for a number or a text, the words before it, where the row has no box of its own.
    const char* label = nullptr;
    // A number or a text: what a screen reader calls its field.
    const char* field_name = nullptr;
    const char* placeholder = nullptr;
    // A number: the words after it, for 1 and for any other value.
    const char* unit_one = nullptr;
    const char* unit_many = nullptr;
    // A number or a text that belongs to a box: a number is then written to the file while the box is on
    // even at its default.
    bool AlertingSettings::*part_of = nullptr;
    // A box that must be on too for this one to be saved on, and why, said before "tick ... as well".
    bool AlertingSettings::*needs = nullptr;
    const char* needs_reason = nullptr;
    // What else an option that is on must have; throws ValidationError.
    void (*check)(const AlertingSettings&) = nullptr;
    FormCell cell;
    // One line for the guide's table; also the control's tooltip where help_is_tooltip.
    const char* help = nullptr;
    bool help_is_tooltip = false;
};

// Every option, in the order of the settings file.
std::span<const AlertingOption> alerting_options();
// The row of a member; nullptr for one that is not an option.
const AlertingOption* alerting_option(const AlertingOption::Member& member);

// The user guide's table of these options, in Markdown, lines ended with "\n".
QString alerting_options_table();

} // namespace olvane
