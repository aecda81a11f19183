#include "platform/autostart.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace olvane::platform {

namespace {

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart (XDG Base Directory; a relative value is ignored).
std::filesystem::path autostart_folder()
{
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    if (config_home != nullptr && config_home[0] == '/')
        return std::filesystem::path(config_home) / "autostart";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "") / ".config" / "autostart";
}

std::filesystem::path entry_file()
{
    return autostart_folder() / "olvane.desktop";
}

// Exec= takes a quoted argument in which ", `, $ and \ are escaped; the value as a whole escapes \ once
// more, and % is a field code unless doubled.
std::string exec_value(const std::string& program_path)
{
    std::string quoted = "\"";
    for (const char ch : program_path) {
        if (ch == '"' || ch == '`' || ch == '$')
            quoted += "\\\\";
        if (ch == '\\')
            quoted += "\\\\\\";
        if (ch == '%')
            quoted += '%';
        quoted += ch;
    }
    return quoted + "\"";
}

// TryExec= is a plain string value: only \ is escaped.
std::string try_exec_value(const std::string& program_path)
{
    std::string value;
    for (const char ch : program_path) {
        if (ch == '\\')
            value += '\\';
        value += ch;
    }
    return value;
}

} // namespace

bool set_start_at_login(bool enabled, const std::string& program_path, std::string& error)
{
    const std::filesystem::path file = entry_file();
    std::error_code code;
    if (!enabled) {
        std::filesystem::remove(file, code);
        if (code) {
            error = file.string() + ": " + code.message();
            return false;
        }
        return true;
    }
    if (program_path.empty() || program_path.find_first_of("\r\n") != std::string::npos) {
        error = "The program's path cannot be written into an autostart entry.";
        return false;
    }
    std::filesystem::create_directories(file.parent_path(), code);
    if (code) {
        error = file.parent_path().string() + ": " + code.message();
        return false;
    }
    const std::string text = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Olvane\n"
                             "Comment=Emergency call listener\n"
                             "Exec=" +
                             exec_value(program_path) +
                             "\n"
                             // The session skips the entry once the program is gone (the package removed).
                             "TryExec=" +
                             try_exec_value(program_path) +
                             "\n"
                             "Icon=olvane\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n";
    // Written beside the entry and renamed over it, so a session that starts meanwhile never reads half.
    const std::filesystem::path temporary = file.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            const int saved = errno;
            std::filesystem::remove(temporary, code);
            error = temporary.string() + ": " + std::strerror(saved != 0 ? saved : EIO);
            return false;
        }
    }
    std::filesystem::rename(temporary, file, code);
    if (code) {
        error = file.string() + ": " + code.message();
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    return true;
}

bool start_at_login_enabled()
{
    std::error_code code;
    return std::filesystem::is_regular_file(entry_file(), code);
}

std::string start_at_login_location()
{
    return entry_file().string();
}

} // namespace olvane::platform
