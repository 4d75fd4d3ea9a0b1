// Counting this process's open TCP connections to a local port, from
// /proc/self/net/tcp and tcp6: how a test sees that a dropped client closed
// its connection.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace kelm::sdk::testing {

// Established connections whose remote end is 127.0.0.1:`port`, over IPv4
// or as an IPv4-mapped IPv6 address.
inline int open_connections_to(int port) {
  char v4[32], v6[64];
  std::snprintf(v4, sizeof v4, "0100007F:%04X", port);
  std::snprintf(v6, sizeof v6, "0000000000000000FFFF00000100007F:%04X", port);
  int count = 0;
  for (const char* path : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if ((remote == v4 || remote == v6) && state == "01") ++count;
    }
  }
  return count;
}

}  // namespace kelm::sdk::testing
