// The one route from what a payload's header and head say to the methods
// that code it: the flags byte (compressed, plan, per-channel, model), the
// format (a plan needs more than 4 bits per pixel) and the plan entries'
// fast flags and modes. The decoder, the encoder, the per-channel driver,
// the method search and the listings all take it from here:
// - no plan: model set -> context model, clear -> match, on the whole image;
// - a plan without per-channel: channel 0's entry names the method of the
//   whole image (model clear -> match; model set -> fast clear: context
//   model, fast with mode 1 / 2: mode 1 / mode 2, with mode 0 / 3: nothing
//   coded, a zero image); the codes of the context model and match methods
//   are then rebuilt channel by channel;
// - per-channel: every channel's entry names its method in the same way, on
//   an 8-bit plane, and its mode how the plane becomes its samples.
#pragma once

#include <cstdint>

#include "codec/decode_context.h"
#include "codec/image_buffer.h"
#include "codec/image_header.h"

namespace tqv {

// What one section of a payload is coded with.
enum class Coding : std::uint8_t {
    ContextModel,
    Match,
    Mode1,
    Mode2,
    Nothing,  // the fast flag with mode 0 or 3: no coded data
};

// How a compressed payload is laid out.
enum class Layout : std::uint8_t {
    Whole,          // no head: one method on the whole image
    WholeWithPlan,  // a head, then one method on the whole image
    PerChannel,     // a head, then every channel on its own in slot order
};

// True when the payload opens with a head: more than 4 bits per pixel and the
// plan flag.
inline bool payloadHasPlan(std::uint8_t format, std::uint8_t flags) {
    return (format & kFormatBppMask) > 4 && (flags & kFlagPlan) != 0;
}

inline Layout layoutOf(std::uint8_t format, std::uint8_t flags) {
    if (!payloadHasPlan(format, flags)) return Layout::Whole;
    return (flags & kFlagPerChannel) ? Layout::PerChannel : Layout::WholeWithPlan;
}

// The coding of a section under the model flag and the plan entry that
// governs it: channel 0's for a whole image with a plan, the channel's own
// per channel.
constexpr Coding codingOf(bool model, const PlanEntry& e) {
    if (!model) return Coding::Match;
    if (!e.fast) return Coding::ContextModel;
    return e.mode == 1 ? Coding::Mode1 : e.mode == 2 ? Coding::Mode2 : Coding::Nothing;
}

// The coding of a whole-image payload (Layout::Whole, or WholeWithPlan with
// the plan read into `params`).
inline Coding wholeCoding(std::uint8_t format, std::uint8_t flags, const DecodeParams& params) {
    const bool model = (flags & kFlagModel) != 0;
    if (layoutOf(format, flags) == Layout::Whole) return model ? Coding::ContextModel : Coding::Match;
    return codingOf(model, params.plan.entry[0]);
}

// With a plan on the whole image, the context model and match methods leave
// codes that the channel rebuild turns into samples; the fast methods give
// samples (they apply the plan as they go) and Nothing leaves zeros.
constexpr bool rebuildsChannels(Coding c) { return c == Coding::ContextModel || c == Coding::Match; }

// What turns a channel's plane into its samples in a per-channel payload,
// from the channel's coding and mode.
enum class PlaneStep : std::uint8_t {
    Remap,       // mode 0: the plane bytes through the remap table
    InverseMed,  // mode 1 on codes: the inverse median prediction
    Filter,      // mode 2 on match codes: the match path's filter
    None,        // samples already (mode 1 by mode 1, mode 2 by the model methods) or mode 3
};
constexpr PlaneStep planeStepOf(Coding c, const PlanEntry& e) {
    switch (e.mode) {
    case 0: return PlaneStep::Remap;
    case 1: return c == Coding::Mode1 ? PlaneStep::None : PlaneStep::InverseMed;
    case 2: return c == Coding::Match ? PlaneStep::Filter : PlaneStep::None;
    default: return PlaneStep::None;
    }
}

// The name of the route as the library's listings show it: "stored",
// "context-model", "match", "mode-1", "mode-2", "per-channel", or "none" (a
// plan whose first channel codes nothing). `head` is the payload head where
// the payload has a plan (nullptr otherwise or when it is unreadable); the
// names have static storage.
const char* payloadMethodName(std::uint8_t format, std::uint8_t flags, const DecodeParams* head);

}  // namespace tqv
