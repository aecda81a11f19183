#pragma once

#include <QStringView>

namespace olvane {

// True when the searchable text reports an emergency call (a dialled 911, alarm wording, or the
// *711 test call together with an alarm word); false for routine syslog traffic. Pure; called from
// every listener thread.
bool looks_like_emergency(QStringView raw);

// The same rules by their regular expressions alone, without the hand-written search that
// looks_like_emergency tries first: the yardstick of that search in tests and the fuzzer.
bool _looks_like_emergency_by_patterns(QStringView raw);

} // namespace olvane
