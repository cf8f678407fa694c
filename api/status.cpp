/*
 * Builds the Status values callers see: the numbered message first, then any detail in brackets,
 * except for usage messages.
 */
#include "api/status.h"

#include "common/messages.h"

namespace tqv {

Status statusOf(const Error& e) {
    Status s;
    s.code = e.number();
    s.message = formatMessage(e.number(), e.argument());
    if (!e.detail().empty() && e.number() != kMsgUsage) s.message += " (" + e.detail() + ")";
    return s;
}

Status invalid(std::string message) { return Status{kStatusInvalidArgument, std::move(message)}; }

}  // namespace tqv
