#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace olvane {

// A dotted IPv4 address as the listeners write it ("192.168.0.10"): four decimal parts of 0 to 255, no
// leading zeros (which some readers take for octal), nothing around it.
std::optional<std::uint32_t> parse_ipv4_address(QStringView text);

// The entries of a list of addresses separated by "," or ";", trimmed, empty ones left out.
QStringList split_address_list(const QString& text);

} // namespace olvane
