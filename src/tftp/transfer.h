#pragma once

#include <memory>

#include "tftp/request.h"

namespace revuzada {

class HeldSlot;

// Serves one request to its end; owns the record. `slot` (if any) is given back as soon as the
// transfer's work is done.
int TftpTransferThread(std::unique_ptr<TftpRequest> request, const TransferLimits& limits,
                       HeldSlot* slot = nullptr);

}  // namespace revuzada
