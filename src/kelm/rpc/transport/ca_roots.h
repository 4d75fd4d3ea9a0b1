// The web root certificate authorities that TLS channels and the proxy
// download client trust: Mozilla's list as shipped by Debian's
// ca-certificates, built into the library when it is compiled (see
// CMakeLists.txt). The system's certificate store is never read at run time.
#pragma once

#include <string_view>

namespace kelm::rpc::transport {

// PEM text of every root, concatenated.
std::string_view web_root_certificates();

}  // namespace kelm::rpc::transport
