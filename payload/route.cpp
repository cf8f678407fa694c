/*
 * Turns the format, the flags byte and, for a whole image with a plan, the head's first entry into
 * a fixed name; uncompressed and per-channel payloads are settled before the head matters.
 */
#include "payload/route.h"

namespace tqv {

const char* payloadMethodName(std::uint8_t format, std::uint8_t flags, const DecodeParams* head) {
    if (!(flags & kFlagCompressed)) return "stored";
    const Layout layout = layoutOf(format, flags);
    if (layout == Layout::PerChannel) return "per-channel";
    DecodeParams unread;  // an unreadable head: channel 0 as a zero entry
    switch (wholeCoding(format, flags, head && layout == Layout::WholeWithPlan ? *head : unread)) {
    case Coding::ContextModel: return "context-model";
    case Coding::Match: return "match";
    case Coding::Mode1: return "mode-1";
    case Coding::Mode2: return "mode-2";
    case Coding::Nothing: return "none";
    }
    return "none";
}

}  // namespace tqv
