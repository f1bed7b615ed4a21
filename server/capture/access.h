// Who may use the capture server: the "AllowedClients" setting parsed into
// address rules. Built by the capture-server thread at each listening cycle
// and checked by it when a client connects and for the CMD_AUT reply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace Capture {

class AccessList {
 public:
  // Parses a comma-separated list of host names, IPv4/IPv6 addresses and CIDR
  // ranges ("127.0.0.0/8", "::1", "192.168.1.0/24", "studio-pc"). Host names
  // are resolved now, to all their addresses. Entries that cannot be used
  // are skipped; each one adds a line to `problems` naming the entry and why.
  // An empty list allows nobody.
  static AccessList parse(const std::string& text, std::vector<std::string>& problems);

  // True when the address matches a rule. IPv4-mapped IPv6 addresses
  // (::ffff:a.b.c.d) are matched as the IPv4 address they carry.
  bool allows(const sockaddr* address) const;

  // allows() for the peer of a connected socket; false when it has none.
  bool allowsPeer(int sock) const;

  size_t ruleCount() const { return rules_.size(); }

 private:
  struct Rule {
    int family;              // AF_INET or AF_INET6
    uint8_t address[16];     // network byte order; 4 bytes used for IPv4
    int prefixBits;          // leading bits that must match
  };
  bool addAddressRule(const std::string& address, int prefixBits);
  std::vector<Rule> rules_;
};

}  // namespace Capture
