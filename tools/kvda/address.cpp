// Checking and looking up rack addresses with inet_pton and getaddrinfo.
#include "address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "errors.h"

namespace kvda::tool {
namespace {

bool is_dotted(const std::string &text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// Text that passes here but fails is_dotted is a mistyped address, not a name. address_problem
// refuses it, because getaddrinfo would read a short form such as "10.1" as 10.0.0.1.
bool looks_numeric(const std::string &text) {
  return text.find_first_not_of("0123456789.") == std::string::npos;
}

bool host_name_characters(const std::string &text) {
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string address_problem(const std::string &text) {
  if (is_dotted(text)) return "";
  // The empty test comes first because front() below needs at least one character.
  if (text.empty() || text.size() > 253 || looks_numeric(text) || !host_name_characters(text) ||
      text.front() == '-' || text.front() == '.') {
    return "'" + text + "' is neither an IPv4 address (four numbers 0 to 255) nor a host name";
  }
  return "";
}

std::string resolve_ipv4(const std::string &text) {
  if (is_dotted(text)) return text;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  const int r = getaddrinfo(text.c_str(), nullptr, &hints, &found);
  if (r != 0 || found == nullptr) {
    const std::string why = r == EAI_SYSTEM ? "lookup failed" : gai_strerror(r);
    throw Failure("cannot find the IPv4 address of '" + text + "': " + why);
  }
  char dotted[INET_ADDRSTRLEN] = "";
  const auto *sin = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
  inet_ntop(AF_INET, &sin->sin_addr, dotted, sizeof dotted);
  // inet_ntop has already copied the first result into `dotted`, so the list that `sin` points
  // into can go.
  freeaddrinfo(found);
  return dotted;
}

}  // namespace kvda::tool
