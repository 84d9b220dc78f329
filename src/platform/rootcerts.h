// The operating system's own store of trusted root certificates, for the
// TLS library, which on Windows cannot read it by itself.
#pragma once

#include <vector>

#include "util/bytes.h"

namespace companion::platform {

// The DER encodings of the certificates in the system's root store: on
// Windows the current user's "ROOT" store; on Linux none, because OpenSSL's
// default verify paths already are the system's store. Unreadable: none.
std::vector<Bytes> systemRootCertificates();

}  // namespace companion::platform
