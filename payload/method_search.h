// The encoder's choice of method and channel plan for an image: the
// candidates the options allow, each tried on a sample first and only the
// best coded in full, the colour plans of the predictive methods fitted on a
// sample, and the smallest payload that decodes back to the image kept. The
// choice does not depend on the number of threads, only its speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/image_buffer.h"
#include "common/tqv_error.h"
#include "payload/payload.h"

namespace tqv {

enum class SearchMethod { Auto, Stored, ContextModel, Match, Mode1, Mode2 };

inline constexpr int kDefaultEffort = 7;

struct SearchOptions {
    SearchMethod method = SearchMethod::Auto;
    bool perChannel = false;   // every channel its own method (colour images)
    int remapLevel = -1;       // -1: chosen from the image; 0..15 forced
    int transforms = -1;       // -1: chosen; 0: none; 1: channels predicted from green
    unsigned threads = 0;      // 0: all cores
    std::uint64_t memoryCap = kDefaultMemoryCap;
    // How hard the automatic choice looks, 1..9 (a forced method keeps its
    // candidates at every level):
    //   9 codes every candidate in full; 8 codes the best three on a sample
    //   within 5 % of the best; 7 (the default) the best two within 2 %;
    //   6 fits colour plans for mode 1 only; 5 fits none; 4 leaves mode 2
    //   out (its encoder is the slowest) and fits mode-1 plans; 3 fits none;
    //   2 also leaves the context model out; 1 keeps only the best on a
    //   sample.
    int effort = kDefaultEffort;
    // 0: the smallest payload is kept. A share s > 0: a payload slower to
    // decode is kept only when it is more than s smaller than the best one
    // faster to decode (methods from fastest to slowest: stored, match,
    // mode 1, context model, mode 2).
    double decodeSpeed = 0;
};

// The green-first plan: green coded first, blue from green, red from the
// mean of green and blue; a fourth channel in slot 3 coded on its own.
void greenFirst(PayloadOptions& o);

// `o` with a plan on its channels in their own order (channel i in slot i),
// every entry of channel mode `mode` and fast flag `fast`.
PayloadOptions withPlan(PayloadOptions o, int channels, int mode, bool fast);

// One image of a search and its outcome.
struct ImageSearch {
    ImageBuffer image;                // the image, its format byte with its grayscale and palette bits

    std::optional<Error> error;       // the search failed with this error
    bool noCandidate = false;         // the options name no method that codes this image (failure says why)
    bool chosen = false;              // a way of coding it was kept:
    bool stored = false;              //   the pixel area as it is,
    EncodedPayload payload;           //   or this payload, which decodes back to the image
    std::string method;               //   named so
    std::size_t payloadBytes = 0;
    std::vector<std::string> notes;   // candidates refused and why, sizes of the others
    bool outOfMemory = false;         // nothing kept, for want of memory
    std::string failure;              // why nothing was kept or tried
};

// Searches every image of the batch at once: the candidates of all images
// are found in parallel (the threads shared out among the images), then all
// their trials share the threads, then each image keeps its smallest payload
// that reads back. When an image has an error or no candidate, nothing is
// tried for any image of the batch.
void searchBatch(std::vector<ImageSearch>& batch, const SearchOptions& options);

}  // namespace tqv
