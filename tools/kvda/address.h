// The rack's address as the user gives it: dotted IPv4 text or a host name. The library takes
// only dotted IPv4 text, so host names are looked up here (IPv4 only).
#pragma once

#include <string>

namespace kvda::tool {

// Empty when `text` can name a rack (a valid dotted IPv4 address, or a host name made of
// letters, digits, '-' and '.'); otherwise what is wrong with it, for the usage message.
std::string address_problem(const std::string &text);

// The dotted IPv4 text of `text`: itself when it is one, else the first IPv4 address of the
// host name. Throws Failure when the name cannot be looked up.
std::string resolve_ipv4(const std::string &text);

}  // namespace kvda::tool
