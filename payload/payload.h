// A compressed image payload: the payload head (remap level and channel
// plan), the choice of decoder, the channel rebuild and the exact-consumption
// check; and the encoder's mirror.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/decode_context.h"
#include "codec/image_buffer.h"
#include "codec/image_header.h"
#include "payload/route.h"

namespace tqv {

// Decodes a compressed payload (exactly header.payloadSize bytes) into the
// pixel area of `image` (created by the reader for the header). Throws
// tqv::Error ("Read error!") with its reason for a payload not consumed
// exactly, a section without its marker or an unreadable plan, and "Out of
// memory!" beyond the cap.
//
// Plans are refused as unreadable ("Read error!") on images of more than 32
// bits per pixel and when the slots are not a permutation of the channels.
// memoryCap bounds what the decode allocates beyond the payload and the image
// it is given (its planes and the method's state together).
void decodePayload(const std::uint8_t* payload, std::size_t size, const ImageHeader& header, ImageBuffer& image,
                   std::uint64_t memoryCap = kDefaultMemoryCap);

// ---- Payload head ----------------------------------------------------------

// True when the head carries the 4-bit remap level: 3 or more channels, or
// one channel of a grayscale image.
inline bool headHasRemapLevel(std::uint8_t format) {
    const int channels = ((format & kFormatBppMask) + 7) / 8;
    return channels >= 3 || (channels == 1 && (format & kFormatGray) != 0);
}

// Reads the remap level and the plan into params (channelCount must be set)
// and builds the order table. Refuses with "Read error!" a plan on more than 4
// channels and slots that are not a permutation.
void readPayloadHead(BitReader& reader, std::uint8_t format, DecodeParams& params);

// Writes what readPayloadHead reads: the remap level (where the format has
// one) and params.channelCount plan entries. Refuses (EncodeRefusal) what
// readPayloadHead would refuse, and levels or coefficients out of range.
void writePayloadHead(BitWriter& writer, std::uint8_t format, const DecodeParams& params);

// ---- Encoder ---------------------------------------------------------------

enum class Method : std::uint8_t {
    ContextModel,  // model flag, fast flag clear
    Match,         // model flag clear
    Mode1,         // model flag, fast flag, channel mode 1
    Mode2,         // model flag, fast flag, channel mode 2
};

// How encodePayload codes an image. The fields are the format's own: the
// flags byte's model, plan and per-channel bits and the plan entries; the
// methods the payload is read with follow from them by the route
// (payload/route.h), as they do when decoding. With a plan, the encoder
// applies the forward form of what the rebuild does after the context model
// and match methods (remap, median prediction, transforms, the match path's
// filter per channel). Plans need more than 4 and at most 32 bits per pixel
// and slots that are a permutation of the channels; the order table is
// derived from the slots.
struct PayloadOptions {
    bool model = true;
    bool plan = false;
    bool perChannel = false;
    // 0..15; -1: chooseRemapLevel picks the lattice of the samples. Formats
    // whose head has no remap level (2 channels, 1 channel without the
    // grayscale bit) always use 0.
    int remapLevel = -1;
    PlanEntry entry[4];   // channel i's slot, mode, fast and transform flags, bias, coefficients

    // One method on the whole image, identity plan where the method needs
    // one (modes 1 and 2 on images of more than 4 bits per pixel); the remap
    // level is chosen from the image.
    static PayloadOptions whole(Method method, int channelCount);
    // One method per channel (channel i in slot i, no transform); per-channel
    // decoding. All methods must be Match, or none of them.
    static PayloadOptions perChannelMethods(const Method* methods, int channelCount);
};

struct EncodedPayload {
    std::vector<std::uint8_t> bytes;
    std::uint8_t flags = 0;  // compressed | plan | per-channel | model: the header's flags byte (no extra flag)
    int remapLevel = 0;      // the level written in the head (0 without one)
};

// Encodes the pixel area of `image` (format byte with the grayscale bit where
// it applies) so that decodePayload reproduces it byte for byte. Refuses
// (EncodeRefusal, with the reason) options that cannot code this image: an
// invalid plan, a method refusing the image or its state beyond the memory
// cap, a channel without coded data that would not come back.
EncodedPayload encodePayload(const ImageBuffer& image, const PayloadOptions& options);

}  // namespace tqv
