/*
 * Tests the flags from the broadest case down, so channel 0's entry decides only for a compressed
 * whole-image payload with a plan and the model flag.
 */
#include "payload/method_name.h"

#include "payload/payload.h"

namespace tqv {

const char* payloadMethodName(std::uint8_t format, std::uint8_t flags, const DecodeParams* head) {
    if (!(flags & kFlagCompressed)) return "stored";
    if (!payloadHasPlan(format, flags)) return (flags & kFlagModel) ? "context-model" : "match";
    if (flags & kFlagPerChannel) return "per-channel";
    if (!(flags & kFlagModel)) return "match";
    // A null head falls back to a default-constructed entry.
    const PlanEntry first = head ? head->plan.entry[0] : PlanEntry{};
    if (!first.fast) return "context-model";
    return first.mode == 1 ? "mode-1" : first.mode == 2 ? "mode-2" : "none";
}

}  // namespace tqv
