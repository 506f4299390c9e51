/*
 * Acknowledges one broker delivery and forgets it even when that fails, so settling the same
 * handle again returns false.
 */
#include "tools/tapewatch-core/events/alert_event.hpp"

#include <spdlog/spdlog.h>

namespace tapewatch::core {

bool Acknowledgement::settle() {
    if (!delivery_) return false;
    const auto acked = delivery_.ack();
    if (!acked) spdlog::error("Failed to ack message: {}", acked.error().message());
    delivery_ = {};
    return acked.has_value();
}

}  // namespace tapewatch::core
