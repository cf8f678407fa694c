#include "payload/method_search.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/thread_pool.h"
#include "methods/mode2/mode2_codec.h"

namespace tqv {

void greenFirst(PayloadOptions& o) {
    o.entry[1].slot = 0;
    o.entry[0].slot = 1;
    o.entry[0].transform = true;
    o.entry[2].slot = 2;
    o.entry[2].transform = true;
    o.entry[2].c1 = 64;
    o.entry[2].c2 = 64;
    if (o.entry[3].slot == 3) o.entry[3].transform = false;
}

PayloadOptions withPlan(PayloadOptions o, int channels, int mode, bool fast) {
    o.plan = true;
    for (int i = 0; i < 4; ++i) {
        o.entry[i].slot = std::uint8_t(i < channels ? i : 0);
        o.entry[i].mode = std::uint8_t(mode);
        o.entry[i].fast = fast;
    }
    return o;
}


namespace {

// Sample sizes, in pixels. Colour plans are searched on a sample of
// planSamplePixels; every candidate is first tried on a sample of
// preselectPixels when that is at most half the image, and only the best
// and those close to it (kFinalists at most) are then coded in full.
std::size_t pixelCount(const ImageBuffer& img) { return std::size_t(img.width) * img.height; }
std::size_t planSamplePixels(const ImageBuffer& img) { return std::max<std::size_t>(32 * 1024, pixelCount(img) / 48); }
std::size_t preselectPixels(const ImageBuffer& img) { return std::max<std::size_t>(64 * 1024, pixelCount(img) / 8); }

struct Candidate {
    std::string name;
    bool stored = false;
    PayloadOptions options;
};

// Decoders from the fastest to the slowest.
enum DecodeClass { kDecodeStored, kDecodeMatch, kDecodeMode1, kDecodeContext, kDecodeMode2 };

// The decoder of a section whose plan entry is e (any entry without a plan).
DecodeClass entryClass(const PayloadOptions& o, const PlanEntry& e) {
    switch (o.plan ? codingOf(o.model, e) : o.model ? Coding::ContextModel : Coding::Match) {
    case Coding::Match: return kDecodeMatch;
    case Coding::ContextModel: return kDecodeContext;
    case Coding::Mode1: return kDecodeMode1;
    case Coding::Mode2: return kDecodeMode2;
    case Coding::Nothing: break;
    }
    return kDecodeStored;
}

// The slowest decoder a candidate's payload needs (channels that repeat
// another's plane cost nothing).
DecodeClass decodeClass(const Candidate& c) {
    if (c.stored) return kDecodeStored;
    const PayloadOptions& o = c.options;
    if (!o.perChannel) return entryClass(o, o.entry[0]);
    DecodeClass slowest = kDecodeStored;
    for (const PlanEntry& e : o.entry) slowest = std::max(slowest, entryClass(o, e));
    return slowest;
}

// What an effort level tries (see SearchOptions::effort).
bool fitsMode2Plans(int effort) { return effort >= 7; }
bool fitsMode1Plans(int effort) { return effort >= 5; }
bool triesMode2(int effort) { return effort >= 6; }
bool triesContextModel(int effort) { return effort >= 4; }
bool triesMode1(int effort) { return effort >= 2; }

// Candidates the effort level leaves out of an automatic choice.
void dropForEffort(std::vector<Candidate>& c, int effort) {
    std::erase_if(c, [&](const Candidate& k) {
        const DecodeClass d = decodeClass(k);
        return (d == kDecodeMode2 && !triesMode2(effort)) || (d == kDecodeContext && !triesContextModel(effort)) ||
               (d == kDecodeMode1 && !triesMode1(effort));
    });
}

// ---- Plan search -------------------------------------------------------------
//
// The choices that decide the size beyond the method: which colour channel
// is coded first, which channels lean on the ones before them, and with what
// weights. They are tried on a sample of the image with the real encoders;
// only the winners are coded in full.

// Rows of the image's centre, taken as up to four bands spread over its
// height (columns cropped to the centre where pixels are whole bytes), with
// at most about maxPixels pixels. The palette comes along.
ImageBuffer sampleOf(const ImageBuffer& img, std::size_t maxPixels) {
    if (img.width == 0 || img.height == 0) return img;
    const int bpp = img.bpp();
    const bool wholeBytes = bpp % 8 == 0;
    std::uint32_t w = img.width;
    if (wholeBytes) {
        std::uint32_t side = 1;
        while (std::size_t(side + 1) * (side + 1) <= maxPixels) ++side;
        w = std::min<std::uint32_t>(w, std::max<std::uint32_t>(side, std::uint32_t(maxPixels / std::max<std::uint32_t>(img.height, 1))));
        w = std::max<std::uint32_t>(w, 1);  // and at most the width, which is not 0
    }
    std::uint32_t h = std::uint32_t(std::min<std::size_t>(img.height, std::max<std::size_t>(1, maxPixels / w)));
    ImageBuffer s = createImage(std::uint16_t(w), std::uint16_t(h), bpp, img.hasPalette(), true);
    s.format = img.format;
    s.palette = img.palette;
    const std::uint32_t bands = std::min<std::uint32_t>(4, h);
    const std::size_t x0 = wholeBytes ? std::size_t(img.width - w) / 2 * std::size_t(bpp / 8) : 0;
    const std::size_t rowBytes = std::min<std::size_t>(s.stride, img.stride - x0);
    std::uint32_t y = 0;
    for (std::uint32_t b = 0; b < bands; ++b) {
        const std::uint32_t bandRows = (h - y) / (bands - b);
        // Band b is centred on the height's b-th of `bands` parts.
        const std::uint64_t centre = (2ull * b + 1) * img.height / (2ull * bands);
        std::uint64_t from = centre >= bandRows / 2 ? centre - bandRows / 2 : 0;
        from = std::min<std::uint64_t>(from, img.height - bandRows);
        for (std::uint32_t r = 0; r < bandRows; ++r, ++y)
            std::memcpy(s.pixels.data() + std::size_t(y) * s.stride,
                        img.pixels.data() + std::size_t(from + r) * img.stride + x0, rowBytes);
    }
    return s;
}

// A colour plan: the channels in coding order (order[0] first), whether the
// channel in slot 1 is coded relative to slot 0's, whether slot 2's is coded
// relative to a weighted sum of the two before it, and those weights in
// 128ths. A fourth channel keeps slot 3 and is coded on its own.
struct ColourPlan {
    int order[3] = {1, 0, 2};
    bool rel1 = true;
    bool rel2 = true;
    int c1 = 64, c2 = 64;
    // A fourth channel coded relative to the weighted sum of the pixel's
    // bytes 0, 1 and 2 (blue, green, red, whatever their slots).
    bool rel3 = false;
    int w3[3] = {0, 0, 0};
};

std::string describe(const ColourPlan& cp) {
    static const char kName[] = "BGR";
    std::string s = "fitted plan ";
    for (int k = 0; k < 3; ++k) s += kName[cp.order[k]];
    if (cp.rel1) s += std::string(", ") + kName[cp.order[1]] + " from " + kName[cp.order[0]];
    if (cp.rel2)
        s += std::string(", ") + kName[cp.order[2]] + " from " + std::to_string(cp.c1) + "/128 " + kName[cp.order[0]] +
             " + " + std::to_string(cp.c2) + "/128 " + kName[cp.order[1]];
    if (cp.rel3)
        s += ", alpha from " + std::to_string(cp.w3[0]) + "/" + std::to_string(cp.w3[1]) + "/" +
             std::to_string(cp.w3[2]) + " (128ths of B/G/R)";
    return s;
}

// The bias that centres a coded difference on 128, so that the differences
// of a channel that follows another closely do not wrap around 0 and 255
// (the mode-1 contexts see the differences themselves).
std::uint8_t centringBias(const ImageBuffer& img, int channel, const int* from, const int* weight, int terms) {
    const int ch = img.channelCount();
    const std::size_t n = std::size_t(img.width) * img.height;
    const std::size_t step = std::max<std::size_t>(1, n / 65536);
    std::int64_t hist[256] = {};
    for (std::size_t i = 0; i < n; i += step) {
        const std::uint8_t* px = img.pixels.data() + i * std::size_t(ch);
        int pred = 0;
        if (terms == 1) {
            pred = px[from[0]];
        } else {
            int sum = 40;
            for (int t = 0; t < terms; ++t) sum += weight[t] * px[from[t]];
            pred = sum >> 7;
        }
        ++hist[std::uint8_t(px[channel] - pred)];
    }
    // The centre of the shortest circular window holding half the samples.
    std::int64_t total = 0;
    for (auto v : hist) total += v;
    int bestStart = 0, bestLen = 256;
    for (int start = 0; start < 256; ++start) {
        std::int64_t acc = 0;
        int len = 0;
        while (len < 256 && 2 * acc < total) acc += hist[(start + len++) & 255];
        if (len < bestLen) bestLen = len, bestStart = start;
    }
    const int centre = (bestStart + bestLen / 2) & 255;
    return std::uint8_t(centre - 128);
}

// Plan entries for a whole-image predictive method (mode 1 or 2) with the
// colour plan; the bias is set where the method's contexts see it.
PayloadOptions withColourPlan(const ImageBuffer& img, Method method, const ColourPlan& cp) {
    const int channels = img.channelCount();
    PayloadOptions o = PayloadOptions::whole(method, channels);
    for (int k = 0; k < 3; ++k) {
        PlanEntry& e = o.entry[cp.order[k]];
        e.slot = std::uint8_t(k);
        e.transform = false;
        e.bias = 0;
        e.c1 = e.c2 = e.c3 = 0;
    }
    PlanEntry& e1 = o.entry[cp.order[1]];
    e1.transform = cp.rel1;
    PlanEntry& e2 = o.entry[cp.order[2]];
    e2.transform = cp.rel2;
    e2.c1 = cp.c1;
    e2.c2 = cp.c2;
    if (channels == 4 && cp.rel3) {
        PlanEntry& e3 = o.entry[3];
        e3.transform = true;
        e3.c1 = cp.w3[0];
        e3.c2 = cp.w3[1];
        e3.c3 = cp.w3[2];
    }
    if (method == Method::Mode1) {
        if (cp.rel1) e1.bias = centringBias(img, cp.order[1], &cp.order[0], nullptr, 1);
        const int w[2] = {cp.c1, cp.c2};
        if (cp.rel2) e2.bias = centringBias(img, cp.order[2], cp.order, w, 2);
        const int bytes[3] = {0, 1, 2};
        if (channels == 4 && cp.rel3) o.entry[3].bias = centringBias(img, 3, bytes, cp.w3, 3);
    }
    return o;
}

std::size_t trialSize(const ImageBuffer& img, const PayloadOptions& o) {
    try {
        return encodePayload(img, o).bytes.size();
    } catch (const EncodeRefusal&) {
    } catch (const std::bad_alloc&) {
    }
    return SIZE_MAX;
}

// Searches the colour plan of the predictive methods on a sample of the
// image, in rounds that each keep the best: the coding order (with both
// channels relative, weights 64/64), then the weights of slot 2, then the
// relations switched off, then (mode 2) weights next to the best pair, then
// (four channels) the fourth channel relative to the colour bytes. Returns one plan per
// method, in the order of `methods`.
std::vector<ColourPlan> searchColourPlans(const ImageBuffer& sample, const std::vector<Method>& methods,
                                          unsigned threads) {
    struct Try {
        std::size_t method;
        ColourPlan plan;
        std::size_t size = SIZE_MAX;
    };
    auto run = [&](std::vector<Try>& tries) {
        parallelFor(tries.size(), threads, [&](std::size_t i) {
            tries[i].size = trialSize(sample, withColourPlan(sample, methods[tries[i].method], tries[i].plan));
        });
    };
    const int orders[6][3] = {{1, 0, 2}, {1, 2, 0}, {0, 1, 2}, {0, 2, 1}, {2, 1, 0}, {2, 0, 1}};
    std::vector<Try> round;
    for (std::size_t m = 0; m < methods.size(); ++m)
        for (const auto& ord : orders) {
            Try t{m, {}};
            std::copy(ord, ord + 3, t.plan.order);
            round.push_back(t);
        }
    run(round);
    std::vector<ColourPlan> best(methods.size());
    std::vector<std::size_t> bestSize(methods.size(), SIZE_MAX);
    auto keep = [&](const std::vector<Try>& tries) {
        for (const Try& t : tries)
            if (t.size < bestSize[t.method]) bestSize[t.method] = t.size, best[t.method] = t.plan;
    };
    keep(round);
    // The best order of each method gets its weights tuned (mode 2, whose
    // references carry them, more finely, and its second order coarsely).
    std::vector<Try> weights;
    const int fine[][2] = {{128, 0}, {0, 128}, {112, 16}, {96, 32}, {80, 48}, {48, 80}, {32, 96}, {16, 112}};
    const int coarse[][2] = {{128, 0}, {0, 128}, {96, 32}, {32, 96}};
    for (std::size_t m = 0; m < methods.size(); ++m) {
        const bool mode2 = methods[m] == Method::Mode2;
        std::vector<Try> mine;
        for (const Try& t : round)
            if (t.method == m) mine.push_back(t);
        std::stable_sort(mine.begin(), mine.end(), [](const Try& x, const Try& y) { return x.size < y.size; });
        for (std::size_t rank = 0; rank < std::min<std::size_t>(mode2 ? 2 : 1, mine.size()); ++rank) {
            const bool fineSteps = mode2 && rank == 0;
            const std::size_t count = fineSteps ? std::size(fine) : std::size(coarse);
            for (std::size_t k = 0; k < count; ++k) {
                Try t = mine[rank];
                t.plan.c1 = fineSteps ? fine[k][0] : coarse[k][0];
                t.plan.c2 = fineSteps ? fine[k][1] : coarse[k][1];
                weights.push_back(t);
            }
        }
    }
    run(weights);
    keep(weights);
    std::vector<Try> relations;
    for (std::size_t m = 0; m < methods.size(); ++m) {
        Try t{m, best[m]};
        t.plan.rel1 = false;
        relations.push_back(t);
        t.plan.rel2 = false;
        relations.push_back(t);
        t.plan.rel1 = true;
        relations.push_back(t);
    }
    run(relations);
    keep(relations);
    // Mode 2: the weights in steps of 8 next to the best pair.
    std::vector<Try> nearby;
    for (std::size_t m = 0; m < methods.size(); ++m) {
        if (methods[m] != Method::Mode2 || !best[m].rel2) continue;
        for (const auto& d : {std::pair{8, -8}, std::pair{-8, 8}, std::pair{8, 0}, std::pair{0, 8}}) {
            Try t{m, best[m]};
            t.plan.c1 = std::clamp(t.plan.c1 + d.first, -64, 191);
            t.plan.c2 = std::clamp(t.plan.c2 + d.second, -64, 191);
            nearby.push_back(t);
        }
    }
    run(nearby);
    keep(nearby);
    // A fourth channel relative to the colour bytes.
    if (sample.channelCount() == 4) {
        std::vector<Try> alpha;
        const int triples[][3] = {{43, 43, 42}, {128, 0, 0}, {0, 128, 0}, {0, 0, 128}, {32, 64, 32}};
        for (std::size_t m = 0; m < methods.size(); ++m)
            for (const auto& w : triples) {
                Try t{m, best[m]};
                t.plan.rel3 = true;
                std::copy(w, w + 3, t.plan.w3);
                alpha.push_back(t);
            }
        run(alpha);
        keep(alpha);
    }
    return best;
}

// Blue, green and red are equal in every pixel.
bool grayInColour(const ImageBuffer& img) {
    const int ch = img.channelCount();
    const std::size_t n = pixelCount(img);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* px = img.pixels.data() + i * std::size_t(ch);
        if (px[0] != px[1] || px[1] != px[2]) return false;
    }
    return true;
}

// The options code the image with the mode-2 method at a size its encoder
// does not write (see mode2TooNarrow): a whole colour image, or a plane.
bool mode2TooNarrowFor(const ImageBuffer& img, const PayloadOptions& o) {
    if (!o.plan) return false;
    const int channels = img.channelCount();
    if (!o.perChannel)
        return codingOf(o.model, o.entry[0]) == Coding::Mode2 && mode2TooNarrow(img.width, img.height, channels > 1);
    for (int i = 0; i < channels && i < 4; ++i)
        if (codingOf(o.model, o.entry[i]) == Coding::Mode2) return mode2TooNarrow(img.width, img.height, false);
    return false;
}

std::vector<Candidate> allCandidates(const ImageBuffer& img, const SearchOptions& opt) {
    std::vector<Candidate> c;
    const int bpp = img.bpp();
    const int channels = img.channelCount();
    const bool planOk = bpp > 4 && bpp <= 32;
    const bool colour = channels >= 3 && channels <= 4;
    const bool tryPlain = opt.transforms != 1;
    const bool tryGreen = colour && opt.transforms != 0;
    const bool predictable = planOk && !img.hasPalette();
    auto add = [&](std::string name, PayloadOptions o) {
        if (mode2TooNarrowFor(img, o)) return;
        if (opt.remapLevel >= 0 && o.plan) o.remapLevel = opt.remapLevel;
        c.push_back({std::move(name), false, o});
    };
    const SearchMethod m = opt.method;
    const bool any = m == SearchMethod::Auto;
    // An image without pixels has nothing to code: its stored payload is
    // empty, and no coder is defined on an empty plane.
    if (img.width == 0 || img.height == 0) {
        c.push_back({"stored", true, {}});
        return c;
    }
    if (opt.perChannel) {
        if (!planOk) return c;
        const Method inner[] = {Method::ContextModel, Method::Match, Method::Mode1,
                                     Method::Mode2};
        const char* names[] = {"per-channel context-model", "per-channel match", "per-channel mode-1",
                               "per-channel mode-2"};
        const int picks[] = {any || m == SearchMethod::ContextModel, any || m == SearchMethod::Match, any || m == SearchMethod::Mode1,
                             any || m == SearchMethod::Mode2};
        for (int k = 0; k < 4; ++k) {
            if (!picks[k]) continue;
            Method ms[4] = {inner[k], inner[k], inner[k], inner[k]};
            PayloadOptions o = PayloadOptions::perChannelMethods(ms, channels);
            if (k == 1) for (int i = 0; i < 4; ++i) o.entry[i].mode = 1;  // match codes of MED residuals
            if (tryPlain) add(names[k], o);
            if (tryGreen) {
                greenFirst(o);
                add(std::string(names[k]) + ", green first", o);
            }
        }
        return c;
    }
    if (any || m == SearchMethod::Stored) c.push_back({"stored", true, {}});
    if (any || m == SearchMethod::ContextModel) {
        if (tryPlain || !planOk) add("context-model", PayloadOptions::whole(Method::ContextModel, channels));
        if (tryGreen) {
            PayloadOptions o = withPlan(PayloadOptions::whole(Method::ContextModel, channels), channels, 0, false);
            greenFirst(o);
            add("context-model, green first", o);
        }
    }
    if (any || m == SearchMethod::Match) {
        if (tryPlain || !planOk) add("match", PayloadOptions::whole(Method::Match, channels));
        if (predictable) {
            PayloadOptions o = withPlan(PayloadOptions::whole(Method::Match, channels), channels, 1, false);
            if (tryPlain) add("match, median prediction", o);
            if (tryGreen) {
                greenFirst(o);
                add("match, median prediction, green first", o);
            }
        }
    }
    // A predictive method named on its own offers no plain coding in place
    // of the green-first prediction that --transforms on asks for: an image
    // without red, green and blue is refused, as with the other methods.
    const bool namedPredictive = m == SearchMethod::Mode1 || m == SearchMethod::Mode2;
    if (namedPredictive && opt.transforms == 1 && !colour) return c;
    if ((any && predictable) || namedPredictive) {
        for (Method pm : {Method::Mode1, Method::Mode2}) {
            const bool want = any || (pm == Method::Mode1 ? m == SearchMethod::Mode1 : m == SearchMethod::Mode2);
            if (!want || !planOk || channels == 2) continue;
            const std::string name = pm == Method::Mode1 ? "mode-1" : "mode-2";
            PayloadOptions o = PayloadOptions::whole(pm, channels);
            if (tryPlain || !colour) add(name, o);
            if (tryGreen) {
                greenFirst(o);
                add(name + ", green first", o);
            }
        }
        // Two byte channels (5-5-5 pixels): each byte is coded as a plane of
        // its own, with any model-flag method (the bytes differ: the low one
        // holds green's low bits and blue, the high one red and green's top).
        if (channels == 2 && predictable) {
            const Method kinds[] = {Method::ContextModel, Method::Mode1, Method::Mode2};
            const char* names[] = {"context-model", "mode-1", "mode-2"};
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) {
                    // --method mode1 / mode2 keep to that method.
                    const bool want = any || (m == SearchMethod::Mode1 && a == 1 && b == 1) ||
                                      (m == SearchMethod::Mode2 && a == 2 && b == 2);
                    if (!want) continue;
                    const Method ms[4] = {kinds[a], kinds[b], kinds[b], kinds[b]};
                    add(a == b ? std::string("per-channel ") + names[a]
                               : std::string("per-channel ") + names[a] + " / " + names[b],
                        PayloadOptions::perChannelMethods(ms, channels));
                }
        }
        // Gray pixels in a colour image: green is coded as a plane, blue and
        // red repeat it without coded data of their own.
        if (colour && predictable && grayInColour(img)) {
            const Method kinds[] = {Method::ContextModel, Method::Mode1, Method::Mode2};
            const char* names[] = {"context-model", "mode-1", "mode-2"};
            for (int k = 0; k < 3; ++k) {
                const bool want = any || (k == 0 && m == SearchMethod::ContextModel) || (k == 1 && m == SearchMethod::Mode1) ||
                                  (k == 2 && m == SearchMethod::Mode2);
                if (!want) continue;
                const Method ms[4] = {kinds[k], kinds[k], kinds[k], kinds[k]};
                PayloadOptions o = PayloadOptions::perChannelMethods(ms, channels);
                o.entry[1].slot = 0;
                for (int ch : {0, 2}) {
                    o.entry[ch].slot = std::uint8_t(ch == 0 ? 1 : 2);
                    o.entry[ch].mode = 3;
                    o.entry[ch].fast = true;
                }
                add(std::string("per-channel ") + names[k] + " of green, blue and red copied", o);
            }
        }
        // The colour plan fitted to this image, where the plan is ours to choose.
        if (colour && predictable && opt.transforms < 0 && pixelCount(img) > 0) {
            std::vector<Method> methods;
            if (((any && fitsMode2Plans(opt.effort)) || m == SearchMethod::Mode2) &&
                !mode2TooNarrow(img.width, img.height, true))
                methods.push_back(Method::Mode2);
            if ((any && fitsMode1Plans(opt.effort)) || m == SearchMethod::Mode1) methods.push_back(Method::Mode1);
            if (methods.empty()) return c;
            const ImageBuffer sample = sampleOf(img, planSamplePixels(img));
            const std::vector<ColourPlan> plans = searchColourPlans(sample, methods, opt.threads);
            for (std::size_t k = 0; k < methods.size(); ++k) {
                const ColourPlan& cp = plans[k];
                const ColourPlan greenDefault;
                if (std::equal(cp.order, cp.order + 3, greenDefault.order) && cp.rel1 && cp.rel2 && cp.c1 == 64 &&
                    cp.c2 == 64 && !cp.rel3 && methods[k] == Method::Mode2)
                    continue;  // that is "green first"
                add(std::string(methods[k] == Method::Mode1 ? "mode-1, " : "mode-2, ") + describe(cp),
                    withColourPlan(img, methods[k], cp));
            }
        }
    }
    return c;
}

// The candidates of an image: those the options allow, less those the
// effort level leaves out of an automatic choice.
std::vector<Candidate> candidatesFor(const ImageBuffer& img, const SearchOptions& opt) {
    std::vector<Candidate> c = allCandidates(img, opt);
    if (opt.method == SearchMethod::Auto) dropForEffort(c, opt.effort);
    return c;
}

// Why candidatesFor has nothing to try: the option that rules the image out,
// named as the tool spells it, and why; else the method that cannot code it.
std::string noCandidateReason(const ImageBuffer& img, const SearchOptions& opt) {
    const int bpp = img.bpp();
    const std::string depth = std::to_string(bpp) + "-bit";
    const SearchMethod m = opt.method;
    const bool predictive = m == SearchMethod::Mode1 || m == SearchMethod::Mode2;
    const bool wholeBytes = bpp > 4 && bpp <= 32;
    if (opt.perChannel && m == SearchMethod::Stored)
        return "--per-channel does not go with --method stored: stored pixels are not coded channel by channel";
    if (opt.perChannel && !wholeBytes)
        return "--per-channel needs 8 to 32 bits per pixel: a " + depth + " image has no byte channels to code apart";
    if (m == SearchMethod::Mode2 && wholeBytes && mode2TooNarrow(img.width, img.height, img.channelCount() > 1))
        return "--method mode2 needs an image at least 3 pixels wide: narrower rows are predicted from columns "
               "beyond the row, which decoders may fill differently";
    const int channels = img.channelCount();
    if (opt.transforms == 1 && !(channels >= 3 && channels <= 4) && (opt.perChannel || !predictive || wholeBytes)) {
        const std::string kind = img.hasPalette() ? "palette" : img.isGray() ? "gray" : depth;
        return "--transforms on needs a 24- or 32-bit colour image: a " + kind +
               " image has no green channel to predict red and blue from";
    }
    const char* name = m == SearchMethod::Stored         ? "stored"
                       : m == SearchMethod::ContextModel ? "context"
                       : m == SearchMethod::Match        ? "match"
                       : m == SearchMethod::Mode1        ? "mode1"
                       : m == SearchMethod::Mode2        ? "mode2"
                                                       : "auto";
    return std::string("--method ") + name + " cannot code a " + depth + " image" +
           (predictive ? ": the predictive methods need 8 to 32 bits per pixel" : "");
}

// The pixel areas agree, ignoring the bits of a row's last byte beyond the width.
bool samePixels(const ImageBuffer& a, const ImageBuffer& b) {
    if (a.stride != b.stride || a.pixels.size() != b.pixels.size()) return false;
    const std::uint64_t usedBits = std::uint64_t(a.width) * unsigned(a.bpp());
    const std::size_t full = std::size_t(usedBits / 8);
    const unsigned rest = unsigned(usedBits % 8);
    const std::uint8_t mask = std::uint8_t(0xFF00u >> rest);
    for (std::size_t y = 0; y < a.height; ++y) {
        const std::uint8_t* p = a.pixels.data() + y * a.stride;
        const std::uint8_t* q = b.pixels.data() + y * b.stride;
        if (full && std::memcmp(p, q, full) != 0) return false;
        if (rest && ((p[full] ^ q[full]) & mask)) return false;
    }
    return true;
}

struct Trial {
    bool ok = false;
    bool outOfMemory = false;  // failed for want of memory, not for the image
    std::string note;
    EncodedPayload payload;
};

Trial runCandidate(const ImageBuffer& img, const Candidate& cand, std::uint64_t cap) {
    Trial t;
    try {
        t.payload = encodePayload(img, cand.options);
        t.ok = true;
    } catch (const EncodeRefusal& r) {
        t.note = cand.name + ": " + (r.reason().empty() ? "cannot code this image" : r.reason());
    } catch (const Error& e) {
        t.note = cand.name + ": " + e.detail();
        t.outOfMemory = e.number() == kMsgOutOfMemory;
    } catch (const std::bad_alloc&) {
        t.note = cand.name + ": out of memory";
        t.outOfMemory = true;
    }
    (void)cap;
    return t;
}

// Decodes the payload again; the archive only ever holds what reads back.
bool readsBack(const ImageBuffer& img, const EncodedPayload& p, std::uint64_t cap, std::string& why) {
    try {
        ImageHeader h;
        h.width = img.width;
        h.height = img.height;
        h.format = img.format;
        h.flags = p.flags;
        h.payloadSize = std::uint32_t(p.bytes.size());
        ImageBuffer back = createImage(img.width, img.height, img.bpp(), img.hasPalette(), true, cap);
        back.format = img.format;
        decodePayload(p.bytes.data(), p.bytes.size(), h, back, cap);
        if (!samePixels(img, back)) {
            why = "decodes to other pixels";
            return false;
        }
        return true;
    } catch (const Error& e) {
        why = e.detail();
        return false;
    }
}

}  // namespace

namespace {

// One image being searched: its candidates and trials, and where the
// outcome goes.
struct PendingImage {
    ImageSearch* out = nullptr;
    std::vector<Candidate> cands;
    std::vector<Trial> trials;
    std::vector<bool> finalist;  // coded in full
    std::size_t chosen = 0;
};

// Rough relative cost of trying a candidate, so that the longest trials
// start first and the pool does not wait on one at the end.
double trialCost(const PendingImage& p, const Candidate& c) {
    if (c.stored) return 0;
    const PayloadOptions& o = c.options;
    double perByte = 1;                                   // match
    if (o.model) {
        const PlanEntry& e = o.entry[0];
        if (!o.plan || !e.fast) perByte = 4;              // context model
        else perByte = e.mode == 2 ? 16 : 3;              // mode 2, mode 1
    }
    return perByte * double(p.out->image.pixels.size());
}

// How many of the best on a sample are coded in full, and how close to the
// best they must be.
struct FinalistRule {
    std::size_t count;
    double within;
};
FinalistRule finalistRule(int effort) {
    if (effort >= 8) return {3, 1.05};
    if (effort >= 3) return {2, 1.02};
    return {1, 1.0};
}

// Every candidate is tried on a sample first and only the best few are coded
// in full (for images of more than twice the sample); when decode speed
// counts, also the best of each decoder.
void preselect(PendingImage& p, const SearchOptions& opt) {
    p.finalist.assign(p.cands.size(), true);
    const std::size_t samplePixels = preselectPixels(p.out->image);
    if (opt.effort >= 9 || 2 * samplePixels > pixelCount(p.out->image) || p.cands.size() <= 2) return;
    const unsigned threads = opt.threads;
    const ImageBuffer sample = sampleOf(p.out->image, samplePixels);
    std::vector<std::size_t> sampleSize(p.cands.size(), SIZE_MAX);
    parallelFor(p.cands.size(), threads, [&](std::size_t i) {
        if (!p.cands[i].stored) sampleSize[i] = trialSize(sample, p.cands[i].options);
    });
    std::vector<std::size_t> rank;
    for (std::size_t i = 0; i < p.cands.size(); ++i)
        if (!p.cands[i].stored) rank.push_back(i);
    std::stable_sort(rank.begin(), rank.end(), [&](std::size_t a, std::size_t b) { return sampleSize[a] < sampleSize[b]; });
    // The best, and the next ones while they are close enough to it.
    const FinalistRule rule = finalistRule(opt.effort);
    std::size_t keep = 1;
    while (keep < std::min(rule.count, rank.size()) && !rank.empty() &&
           double(sampleSize[rank[keep]]) <= rule.within * double(sampleSize[rank[0]]))
        ++keep;
    bool classSeen[kDecodeMode2 + 1] = {};
    for (std::size_t k = 0; k < keep; ++k) classSeen[decodeClass(p.cands[rank[k]])] = true;
    for (std::size_t k = keep; k < rank.size(); ++k) {
        const DecodeClass d = decodeClass(p.cands[rank[k]]);
        if (opt.decodeSpeed > 0 && !classSeen[d]) {
            classSeen[d] = true;
            continue;
        }
        p.finalist[rank[k]] = false;
        p.out->notes.push_back(p.cands[rank[k]].name + ": not a finalist (" + std::to_string(sampleSize[rank[k]]) +
                                 " bytes on a sample)");
    }
}

// The candidates in the order they are preferred: by size; when decode speed
// counts, a candidate goes before every one that is slower to decode unless
// it is more than the share larger than the smallest of them.
template <class SizeOf>
std::vector<std::size_t> preferenceOrder(std::vector<std::size_t> bySize, const std::vector<Candidate>& cands,
                                         const SizeOf& size, double share) {
    if (share <= 0) return bySize;
    std::vector<std::size_t> order;
    while (!bySize.empty()) {
        // From the fastest decoder's smallest candidate, a slower decoder's
        // smallest takes over only while it saves more than the share.
        std::size_t pick = SIZE_MAX;
        for (int d = kDecodeStored; d <= kDecodeMode2; ++d)
            for (std::size_t j = 0; j < bySize.size(); ++j) {
                if (decodeClass(cands[bySize[j]]) != d) continue;
                if (pick == SIZE_MAX || double(size(bySize[j])) < (1.0 - share) * double(size(bySize[pick]))) pick = j;
                break;
            }
        order.push_back(bySize[pick]);
        bySize.erase(bySize.begin() + std::ptrdiff_t(pick));
    }
    return order;
}

// Takes the preferred candidate that reads back.
void chooseCandidate(PendingImage& p, const SearchOptions& opt) {
    const std::uint64_t cap = opt.memoryCap;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < p.cands.size(); ++i) {
        if (p.cands[i].stored || p.trials[i].ok) order.push_back(i);
        else if (p.finalist[i]) {
            p.out->notes.push_back(p.trials[i].note);
            p.out->outOfMemory = p.out->outOfMemory || p.trials[i].outOfMemory;
        }
    }
    auto size = [&](std::size_t i) { return p.cands[i].stored ? p.out->image.pixels.size() : p.trials[i].payload.bytes.size(); };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return size(a) < size(b); });
    order = preferenceOrder(std::move(order), p.cands, size, opt.decodeSpeed);
    for (std::size_t i : order) {
        if (p.cands[i].stored) {
            p.out->method = "stored";
            p.out->payloadBytes = p.out->image.pixels.size();
            p.chosen = i;
            p.out->chosen = true;
            break;
        }
        std::string why;
        if (!readsBack(p.out->image, p.trials[i].payload, cap, why)) {
            p.out->notes.push_back(p.cands[i].name + ": dropped, " + why);
            continue;
        }
        if (p.trials[i].payload.bytes.size() > 0xFFFFFFFFull) {
            p.out->notes.push_back(p.cands[i].name + ": payload too large");
            continue;
        }
        p.out->method = p.cands[i].name;
        p.out->payloadBytes = p.trials[i].payload.bytes.size();
        p.chosen = i;
        p.out->chosen = true;
        break;
    }
    if (!p.out->chosen) p.out->failure = p.out->notes.empty() ? "no candidate" : p.out->notes.back();
    for (std::size_t i = 0; i < p.cands.size(); ++i)
        if (!p.cands[i].stored && p.trials[i].ok)
            p.out->notes.push_back(p.cands[i].name + ": " + std::to_string(p.trials[i].payload.bytes.size()) + " bytes");
}

}  // namespace

void searchBatch(std::vector<ImageSearch>& batch, const SearchOptions& options) {
    if (batch.empty()) return;
    const unsigned threads = workerCount(options.threads, SIZE_MAX);
    std::vector<PendingImage> pending(batch.size());
    for (std::size_t b = 0; b < batch.size(); ++b) pending[b].out = &batch[b];
    // The search does not depend on the number of threads, only its speed.
    SearchOptions inner = options;
    inner.threads = unsigned(std::max<std::size_t>(1, threads / batch.size()));
    parallelFor(batch.size(), threads, [&](std::size_t b) {
        try {
            PendingImage& pi = pending[b];
            pi.cands = candidatesFor(pi.out->image, inner);
            if (pi.cands.empty()) {
                pi.out->noCandidate = true;
                pi.out->failure = noCandidateReason(pi.out->image, inner);
                return;
            }
            pi.trials.resize(pi.cands.size());
            preselect(pi, inner);
        } catch (const Error& e) {
            pending[b].out->error = e;
        }
    });
    for (const ImageSearch& s : batch)
        if (s.error || s.noCandidate) return;
    struct Job {
        std::size_t image, cand;
        double cost;
    };
    std::vector<Job> work;
    for (std::size_t b = 0; b < pending.size(); ++b)
        for (std::size_t i = 0; i < pending[b].cands.size(); ++i)
            if (!pending[b].cands[i].stored && pending[b].finalist[i])
                work.push_back({b, i, trialCost(pending[b], pending[b].cands[i])});
    std::stable_sort(work.begin(), work.end(), [](const Job& a, const Job& b) { return a.cost > b.cost; });
    parallelFor(work.size(), threads, [&](std::size_t j) {
        PendingImage& p = pending[work[j].image];
        p.trials[work[j].cand] = runCandidate(p.out->image, p.cands[work[j].cand], options.memoryCap);
    });
    parallelFor(pending.size(), threads, [&](std::size_t b) { chooseCandidate(pending[b], options); });
    for (PendingImage& p : pending) {
        if (!p.out->chosen) continue;
        p.out->stored = p.cands[p.chosen].stored;
        if (!p.out->stored) p.out->payload = std::move(p.trials[p.chosen].payload);
    }
}

}  // namespace tqv
