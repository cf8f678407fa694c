// The name of the method that decodes a payload, as the library's listings
// show it: from the flags byte and, with a plan, channel 0's entry of the
// payload head. It follows the decoder selection of decodePayload and is to
// be read from the one method route where that is.
#pragma once

#include <cstdint>

#include "codec/decode_context.h"

namespace tqv {

// "stored", "context-model", "match", "mode-1", "mode-2", "per-channel", or
// "none" (a plan whose first channel runs no decoder). `head` is the payload
// head where the payload has a plan (nullptr otherwise or when unreadable);
// the names have static storage.
const char* payloadMethodName(std::uint8_t format, std::uint8_t flags, const DecodeParams* head);

}  // namespace tqv
