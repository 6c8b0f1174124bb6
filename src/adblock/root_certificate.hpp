#pragma once

#include "adblock/adblock_service.hpp"

namespace pellora::adblock {

// The root certificate of D/adblock and its installation into the system trust store.
RootCertificateLoader system_root_certificate_loader();

}  // namespace pellora::adblock
