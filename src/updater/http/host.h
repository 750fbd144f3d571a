// The host part of an http address: a DNS name, an IPv4 address or a bracketed IPv6 address,
// with an optional port. Anything else (blanks, "@", control bytes, "%" zones, numbers that
// resolvers read in odd ways) is refused before it can reach a name look-up or a Host header.
// The rule is constexpr so that the build can hold its own update host to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "text/ascii.h"
#include "text/decimal.h"
#include "text/hex.h"
#include "updater/http/text.h"

namespace updater::http {

struct HostParts {
    // The name or numeric address to connect to (an IPv6 address without its brackets).
    std::string_view name;
    std::uint16_t port = 80;
};

namespace host_rule {

constexpr bool IsAlphanumeric(char c) { return decimal::IsDigit(c) || ascii::IsLetter(c); }

// "0" to "255" without leading zeros, which some resolvers would read as octal.
constexpr bool IsDecimalOctet(std::string_view text) {
    if (text.size() > 1 && text[0] == '0') return false;
    return decimal::ReadNumber(text, 255).has_value();
}

// Four decimal octets: "192.0.2.1".
constexpr bool IsIpv4(std::string_view text) {
    for (int octet = 0; octet < 4; ++octet) {
        const std::size_t dot = text.find('.');
        if ((dot == std::string_view::npos) != (octet == 3)) return false;
        if (!IsDecimalOctet(text.substr(0, dot))) return false;
        if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
    }
    return true;
}

// Labels of letters, digits and "-" (1 to 63 bytes, no "-" at either end) joined by ".", 253
// bytes at most. The last label is not all digits, so "10.1" or "1234" is no name: a resolver
// would take it for an abbreviated IPv4 address.
constexpr bool IsDnsName(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    for (;;) {
        const std::size_t dot = text.find('.');
        const std::string_view label = text.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (const char c : label) {
            if (!IsAlphanumeric(c) && c != '-') return false;
        }
        if (dot == std::string_view::npos) return !IsDigits(label);
        text.remove_prefix(dot + 1);
    }
}

// The number of 16-bit groups in `part`, groups of 1 to 4 hex digits joined by ":" (the last
// part of an address may end in an IPv4 address, worth two groups); -1 when it is no such list.
constexpr int Ipv6Groups(std::string_view part, bool last) {
    if (part.empty()) return 0;
    int groups = 0;
    for (;;) {
        const std::size_t colon = part.find(':');
        const std::string_view group = part.substr(0, colon);
        if (colon == std::string_view::npos && last && group.find('.') != std::string_view::npos) {
            return IsIpv4(group) ? groups + 2 : -1;
        }
        if (group.empty() || group.size() > 4) return -1;
        for (const char c : group) {
            if (!hex::IsHexDigit(c)) return -1;
        }
        ++groups;
        if (colon == std::string_view::npos) return groups;
        part.remove_prefix(colon + 1);
    }
}

// An IPv6 address in its text forms: eight groups, or fewer with one "::" standing for the
// rest. No zone ("%eth0").
constexpr bool IsIpv6(std::string_view text) {
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) return Ipv6Groups(text, true) == 8;
    const std::string_view after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return false;
    const int before = Ipv6Groups(text.substr(0, gap), false);
    const int rest = Ipv6Groups(after, true);
    return before >= 0 && rest >= 0 && before + rest <= 7;
}

// 1 to 65535, in at most five digits.
constexpr std::optional<std::uint16_t> Port(std::string_view text) {
    if (text.size() > 5) return std::nullopt;
    const std::optional<std::uint64_t> value = decimal::ReadNumber(text, 65535);
    if (!value || *value < 1) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

}  // namespace host_rule

// Splits "name", "name:port", "[v6]" or "[v6]:port"; no value when the host breaks the rule.
constexpr std::optional<HostParts> ParseHost(std::string_view host) {
    using namespace host_rule;
    HostParts parts;
    std::size_t nameEnd = 0;
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parts.name = host.substr(1, close - 1);
        if (!IsIpv6(parts.name)) return std::nullopt;
        nameEnd = close + 1;
    } else {
        nameEnd = host.find(':');
        if (nameEnd == std::string_view::npos) nameEnd = host.size();
        parts.name = host.substr(0, nameEnd);
        if (!IsIpv4(parts.name) && !IsDnsName(parts.name)) return std::nullopt;
    }
    if (nameEnd == host.size()) return parts;
    if (host[nameEnd] != ':') return std::nullopt;
    const std::optional<std::uint16_t> port = Port(host.substr(nameEnd + 1));
    if (!port) return std::nullopt;
    parts.port = *port;
    return parts;
}

constexpr bool IsValidHost(std::string_view host) { return ParseHost(host).has_value(); }

}  // namespace updater::http
