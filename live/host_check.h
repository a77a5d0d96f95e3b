#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ff::live {

// The name part of a Host header ("Station-3.plant.:8080" -> "station-3.plant", "[::1]:80" ->
// "::1"), lowercase and without a final dot; nothing when it is not a host name or address.
std::optional<std::string> HostNameOf(std::string_view host_header);

// Which names a request may give as its Host: a page elsewhere whose name was made to point at
// the station (DNS rebinding) must not read it. Numeric addresses are served only as the
// address the request came in on; names only when they are `localhost` or listed.
class HostCheck {
public:
    // `names`: the station's own names and those the setting adds, any case.
    explicit HostCheck(std::vector<std::string> names);

    // `local_address`: the numeric address the connection was accepted on.
    bool Allows(std::string_view host_header, std::string_view local_address) const;

private:
    std::vector<std::string> names_;  // lowercase, without a final dot
};

}  // namespace ff::live
