// Prepares a Wine prefix for the tests of olvane.exe, with the same Windows services the program uses.
//   wine_helper protect < PASSWORD  prints the password read from standard input (its bytes, up to the end)
//                                   protected for this user, in Base64
//   wine_helper trust FILE.der      adds the certificate to the user's trusted root authorities
//   wine_helper service-secret DIR < PASSWORD  keeps the password as the service does, in DIR
#include "platform/password_protection.h"
#include "platform/service_secret.h"
#include "platform/windows_text.h"

#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string base64(const std::vector<unsigned char>& data)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const unsigned value = (static_cast<unsigned>(data[i]) << 16) |
                               (i + 1 < data.size() ? static_cast<unsigned>(data[i + 1]) << 8 : 0U) |
                               (i + 2 < data.size() ? static_cast<unsigned>(data[i + 2]) : 0U);
        out += alphabet[(value >> 18) & 63];
        out += alphabet[(value >> 12) & 63];
        out += i + 1 < data.size() ? alphabet[(value >> 6) & 63] : '=';
        out += i + 2 < data.size() ? alphabet[value & 63] : '=';
    }
    return out;
}

int protect(const std::string& password)
{
    const auto result = olvane::platform::protect_bytes(olvane::platform::Bytes(password.begin(), password.end()));
    if (!result.ok) {
        std::fprintf(stderr, "protecting failed: %s\n", result.error_text.c_str());
        return 1;
    }
    std::printf("%s\n", base64(result.protected_data).c_str());
    return 0;
}

// The password comes as bytes on standard input: Wine turns a command line into UTF-16 through the Unix
// locale's charset, so without a UTF-8 locale an "ö" there arrives as something else.
bool read_standard_input(std::string& out)
{
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == INVALID_HANDLE_VALUE || in == nullptr)
        return false;
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in, buffer, sizeof buffer, &got, nullptr))
            return GetLastError() == ERROR_BROKEN_PIPE; // the writer closed the pipe: the end
        if (got == 0)
            return true;
        out.append(buffer, got);
    }
}

int trust(const char* file)
{
    std::ifstream in(file, std::ios::binary);
    const std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (der.empty()) {
        std::fprintf(stderr, "cannot read %s\n", file);
        return 1;
    }
    if (!CertAddEncodedCertificateToSystemStoreW(L"ROOT", der.data(), static_cast<DWORD>(der.size()))) {
        std::fprintf(stderr, "adding the certificate failed: error %lu\n", GetLastError());
        return 1;
    }
    return 0;
}

} // namespace

int main()
{
    // The wide command line: the narrow argv would carry the password in the ANSI code page, not UTF-8.
    int argc = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; wide && i < argc; ++i)
        args.push_back(olvane::windows::narrow(wide[i], static_cast<int>(wcslen(wide[i]))));
    LocalFree(wide);
    const std::string command = args.size() > 1 ? args[1] : "";
    if (args.size() == 2 && command == "protect") {
        std::string password;
        if (!read_standard_input(password)) {
            std::fprintf(stderr, "cannot read the password from standard input\n");
            return 1;
        }
        return protect(password);
    }
    if (args.size() == 3 && command == "trust")
        return trust(args[2].c_str());
    if (args.size() == 3 && command == "service-secret") {
        std::string password;
        std::string error;
        if (!read_standard_input(password)) {
            std::fprintf(stderr, "cannot read the password from standard input\n");
            return 1;
        }
        if (!olvane::platform::write_service_secret(args[2], password, error)) {
            std::fprintf(stderr, "keeping the password failed: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "usage: wine_helper protect < PASSWORD | trust FILE.der | service-secret DIR < PASSWORD\n");
    return 2;
}
