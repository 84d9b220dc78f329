#include "platform/rootcerts.h"

namespace companion::platform {

std::vector<Bytes> systemRootCertificates() { return {}; }

}  // namespace companion::platform
