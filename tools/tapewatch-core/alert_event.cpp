#include "tools/tapewatch-core/alert_event.hpp"

#include <spdlog/spdlog.h>

namespace tapewatch::core {

void Acknowledgement::settle() {
    if (!delivery_) return;
    if (auto acked = delivery_.ack(); !acked) spdlog::error("Failed to ack message: {}", acked.error().message());
    delivery_ = {};
}

}  // namespace tapewatch::core
