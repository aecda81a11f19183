/*
 * Holds the fixed version, title, listening address and file names in one place.
 */
#pragma once

#include <cstdint>

namespace olvane {

inline constexpr const char* APP_VERSION = "640318";
// Repeats the version as text, so it changes together with APP_VERSION.
inline constexpr const char* APP_TITLE = "Morrowell Olvane Emergency Call Listener - 640318";
inline constexpr const char* LISTEN_IP = "0.0.0.0";
inline constexpr std::uint16_t LISTEN_PORT = 514;

inline constexpr const char* DATABASE_FILE_NAME = "Olvane_History.db";
inline constexpr const char* SETTINGS_FILE_NAME = "Olvane_Email_Settings.json";
inline constexpr const char* LOG_FILE_NAME = "Olvane_Application.log";

} // namespace olvane
