/*
 * Decides by address whether a peer may be served, from a comma-separated list of addresses,
 * prefix ranges and host names. parse() turns the text into rules once, looking names up at that
 * moment, so a later DNS change needs a new parse. allows() then compares raw address bytes with
 * those rules, and allowsPeer() feeds it the far end of a connected socket. A bad entry is
 * reported and skipped while the others still count, and a list without rules allows nobody.
 */
#include "server/capture/access.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace Capture {
namespace {

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// Compares whole bytes first, then the leading bits of the next one: for 20 bits, two bytes and
// then the third under mask 0xf0. Zero bits match every address of the family.
bool prefixMatches(const uint8_t* a, const uint8_t* b, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  // Also keeps a full-length prefix from reading past the address, since a[16] does not exist at
  // 128 bits.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

// A negative prefixBits means the whole address. Only numeric addresses are accepted; parse()
// relies on false for a host name to go on to the lookup.
bool AccessList::addAddressRule(const std::string& address, int prefixBits) {
  Rule rule{};
  if (::inet_pton(AF_INET, address.c_str(), rule.address) == 1) {
    rule.family = AF_INET;
    if (prefixBits < 0) prefixBits = 32;
    if (prefixBits > 32) return false;
  } else if (::inet_pton(AF_INET6, address.c_str(), rule.address) == 1) {
    rule.family = AF_INET6;
    if (prefixBits < 0) prefixBits = 128;
    if (prefixBits > 128) return false;
  } else {
    return false;
  }
  rule.prefixBits = prefixBits;
  rules_.push_back(rule);
  return true;
}

AccessList AccessList::parse(const std::string& text, std::vector<std::string>& problems) {
  AccessList list;
  size_t start = 0;
  // A trailing comma leaves start equal to the size, which yields one empty entry that is skipped;
  // the next start is past the size and ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string entry = trimmed(text.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;

    const size_t slash = entry.find('/');
    if (slash != std::string::npos) {
      const std::string bitsText = entry.substr(slash + 1);
      char* end = nullptr;
      const long bits = std::strtol(bitsText.c_str(), &end, 10);
      // The empty check matters: strtol reads "" as 0 without complaint, so an entry ending in a
      // bare slash would become a range matching every address.
      if (bitsText.empty() || *end != '\0' || bits < 0 || !list.addAddressRule(entry.substr(0, slash), int(bits)))
        problems.push_back("AllowedClients entry \"" + entry + "\": not an address/prefix range");
      continue;
    }
    if (list.addAddressRule(entry, -1)) continue;

    // A host name: every address it resolves to now.
    addrinfo hints{};
    // Without a socket type, getaddrinfo may return the same address once per type, giving
    // duplicate rules.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(entry.c_str(), nullptr, &hints, &found);
    if (status != 0) {
      problems.push_back("AllowedClients entry \"" + entry + "\": getaddrinfo: " + ::gai_strerror(status));
      continue;
    }
    // Frees the result list when this entry is done, after the loop below has copied the addresses
    // out.
    std::unique_ptr<addrinfo, AddrInfoDeleter> owner(found);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      Rule rule{};
      if (a->ai_family == AF_INET) {
        rule.family = AF_INET;
        std::memcpy(rule.address, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
        rule.prefixBits = 32;
      } else if (a->ai_family == AF_INET6) {
        rule.family = AF_INET6;
        std::memcpy(rule.address, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
        rule.prefixBits = 128;
      } else {
        continue;
      }
      list.rules_.push_back(rule);
    }
  }
  return list;
}

bool AccessList::allows(const sockaddr* address) const {
  int family = address->sa_family;
  uint8_t bytes[16] = {};
  if (family == AF_INET) {
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
  } else if (family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    // A dual-stack IPv6 socket reports an IPv4 client in mapped form, with the IPv4 address in the
    // last 4 of 16 bytes. Unwrapping it lets IPv4 rules apply.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      family = AF_INET;
      std::memcpy(bytes, v6.s6_addr + 12, 4);
    } else {
      std::memcpy(bytes, v6.s6_addr, 16);
    }
  } else {
    return false;
  }
  // Rules only ever allow, so their order does not matter and the first match decides.
  for (const Rule& rule : rules_)
    if (rule.family == family && prefixMatches(rule.address, bytes, rule.prefixBits)) return true;
  return false;
}

bool AccessList::allowsPeer(int sock) const {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  // A socket that is no longer connected has no peer address and is refused.
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  return allows(reinterpret_cast<const sockaddr*>(&peer));
}

}  // namespace Capture
