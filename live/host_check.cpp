#include "live/host_check.h"

#include <arpa/inet.h>

#include <algorithm>

namespace ff::live {
namespace {

std::string Lowercase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return out;
}

bool IsNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The address in the one text inet_ntop gives it, so that "0:0::1" and "::1" compare equal.
std::optional<std::string> CanonicalAddress(const std::string& text) {
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        if (inet_ntop(AF_INET, &v4, out, sizeof out) == nullptr) return std::nullopt;
        return std::string(out);
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (inet_ntop(AF_INET6, &v6, out, sizeof out) == nullptr) return std::nullopt;
        return std::string(out);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> HostNameOf(std::string_view header) {
    std::string_view name = header;
    std::string_view port;
    if (!header.empty() && header.front() == '[') {
        const auto close = header.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        name = header.substr(1, close - 1);
        const std::string_view rest = header.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
        if (!CanonicalAddress(std::string(name)) || name.find(':') == std::string_view::npos) return std::nullopt;
    } else if (const auto colon = header.find(':'); colon != std::string_view::npos) {
        name = header.substr(0, colon);
        port = header.substr(colon + 1);
    }
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::string lower = Lowercase(name);
    if (!lower.empty() && lower.back() == '.') lower.pop_back();
    if (lower.empty() || lower.size() > 253) return std::nullopt;
    if (header.front() != '[' && !std::all_of(lower.begin(), lower.end(), IsNameCharacter)) return std::nullopt;
    return lower;
}

HostCheck::HostCheck(std::vector<std::string> names) {
    names_.push_back("localhost");
    for (const std::string& n : names) {
        const auto name = HostNameOf(n);
        if (!name) continue;
        const auto address = CanonicalAddress(*name);
        names_.push_back(address ? *address : *name);
    }
}

bool HostCheck::Allows(std::string_view host_header, std::string_view local_address) const {
    const auto name = HostNameOf(host_header);
    if (!name) return false;
    const auto address = CanonicalAddress(*name);
    if (address) {
        if (CanonicalAddress(std::string(local_address)) == address) return true;
    }
    return std::find(names_.begin(), names_.end(), address ? *address : *name) != names_.end();
}

}  // namespace ff::live
