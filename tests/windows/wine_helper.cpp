// Prepares a Wine prefix for the tests of olvane.exe, with the same Windows services the program uses.
//   wine_helper protect PASSWORD    prints the password protected for this user, in Base64
//   wine_helper trust FILE.der      adds the certificate to the user's trusted root authorities
#include "platform/password_protection.h"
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
    if (args.size() == 3 && command == "protect")
        return protect(args[2]);
    if (args.size() == 3 && command == "trust")
        return trust(args[2].c_str());
    std::fprintf(stderr, "usage: wine_helper protect PASSWORD | trust FILE.der\n");
    return 2;
}
