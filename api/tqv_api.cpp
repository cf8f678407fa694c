// The public library over the core: archives in memory, errors as values,
// images decoded in parallel, and the encoder's choice of method and plan.
#include "tqv/tqv.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "archive/archive_reader.h"
#include "archive/archive_writer.h"
#include "archive/byte_stream.h"
#include "archive/dib.h"
#include "archive/extract.h"
#include "archive/payload.h"
#include "common/messages.h"

namespace tqv {
namespace {

// The detail is left off usage messages and when it is empty, so no message ends in a bare pair of
// brackets.
Status statusOf(const Error& e) {
    Status s;
    s.code = e.number();
    s.message = formatMessage(e.number(), e.argument());
    // Keep the viewer's text, but say why when the core knows more.
    if (!e.detail().empty() && e.number() != kMsgUsage) s.message += " (" + e.detail() + ")";
    return s;
}

Status invalid(std::string m) { return Status{kStatusInvalidArgument, std::move(m)}; }

// A request of 0 means one thread per hardware thread; the inner max covers systems that report 0.
// The result never exceeds the jobs and never drops below 1: 8 asked for with 3 jobs gives 3, and
// with no jobs gives 1.
unsigned workerCount(unsigned requested, std::size_t jobs) {
    unsigned n = requested ? requested : std::max(1u, std::thread::hardware_concurrency());
    return unsigned(std::min<std::size_t>(n, std::max<std::size_t>(jobs, 1)));
}

// Runs fn(i) for i in [0, n) on up to `threads` threads.
void parallelFor(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& fn) {
    threads = workerCount(threads, n);
    // With one worker the loop runs on the calling thread, in index order and without starting a
    // thread.
    if (threads <= 1) {
        for (std::size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    // The shared counter hands each index to exactly one thread, and a thread that finishes a
    // short job simply takes the next. Nothing is promised about the order of completion, so fn
    // must write only to places that belong to its own index.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            // An exception that leaves fn on a pool thread would end the program, so work passed
            // in here has to record its errors in its result.
            for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
        });
    // All writes made by the workers are visible to the caller once the joins are done, so results
    // can be read without a lock.
    for (auto& th : pool) th.join();
}

// Each byte is widened before it is shifted, and the bytes are read singly, so neither alignment
// nor the machine's byte order matters. The caller makes sure the bytes exist.
std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; }
// The low half comes first: the bytes 78 56 34 12 give 0x12345678.
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// Where each image block of a well-formed archive stands, found by reading
// only block heads, image headers and extra-record heads. The archive has
// been counted by the reader first, so the walk only meets valid blocks.
struct BlockSpan {
    // Counted from the start of the archive to the first byte of the block head.
    std::uint64_t offset = 0;
    // Taken from the sizes the heads state, so for a last block that is cut short it reaches past
    // the end of the archive; decodeBlock trims it.
    std::uint64_t length = 0;  // the whole image block
    ImageInfo info;
};

// False when the walk meets something the reader would refuse.
bool walkBlocks(const std::vector<std::uint8_t>& a, ArchiveInfo& out, std::vector<BlockSpan>& spans) {
    // `pos` never exceeds `n` at the top of the loop, as both places that advance it return once
    // it does. The unsigned `n - pos` therefore cannot wrap.
    std::uint64_t pos = 0;
    const std::uint64_t n = a.size();
    // Fewer than four bytes left cannot hold a block head; the walk ends there and still counts as
    // well formed.
    while (n - pos >= 4) {
        const std::uint8_t* h = a.data() + pos;
        // The four bytes are marker, block type and the two version numbers; the type in h[1] is
        // looked at only once the other three match.
        if (h[0] != kBlockMarker || h[2] != kVersionMajor || h[3] != kVersionMinor) return false;
        if (h[1] == kBlockSkip) {
            // A skip block's head takes 12 bytes, with the length of its contents in the last
            // four. A length of 100 moves the walk on by 112.
            if (n - pos < 12) return false;
            const std::uint64_t len = le32(h + 8);
            ++out.blocks;
            ++out.skipBlocks;
            pos += 12 + len;
            if (pos > n) return true;  // the seek goes past the end; the next head read meets the end
            continue;
        }
        // An image head takes 20 bytes, the four of the block head included. This is tested before
        // the fields at offsets 4 to 19 are read.
        if (h[1] != kBlockImage || n - pos < 20) return false;
        BlockSpan s;
        s.offset = pos;
        s.info.offset = pos;
        s.info.width = std::uint16_t(le16(h + 4));
        s.info.height = std::uint16_t(le16(h + 6));
        s.info.formatByte = h[14];
        s.info.flagsByte = h[15];
        s.info.payloadSize = le32(h + 16);
        std::uint64_t p = pos + 20;
        // The optional record stands between image head and payload: four bytes of tag, four of
        // length, then that many bytes. Only its eight-byte head has to be present for the walk to
        // go on.
        if (s.info.flagsByte & kFlagExtra) {
            if (n - p < 8) return false;
            s.info.hasExtra = true;
            s.info.extraTag = le32(a.data() + p);
            s.info.extraLength = le32(a.data() + p + 4);
            p += 8 + s.info.extraLength;
        }
        // Kept because `p` moves on over payload and palette, while the plan is read from the
        // payload's first bytes.
        const std::uint64_t payloadAt = p;
        p += s.info.payloadSize;
        // The palette follows the payload and holds three bytes for each possible pixel value: 48
        // bytes at 4 bits per pixel, 768 at 8.
        if (s.info.formatByte & kFormatPalette) p += 3ull << (s.info.formatByte & kFormatBppMask);
        s.length = p - pos;
        const std::uint8_t fmt = s.info.formatByte, fl = s.info.flagsByte;
        // The method is found from the cheapest evidence first: the compressed flag, then whether
        // there is a plan at all, and only then the payload head.
        if (!(fl & kFlagCompressed)) {
            s.info.method = "stored";
        } else if (!payloadHasPlan(fmt, fl)) {
            s.info.method = (fl & kFlagModel) ? "context-model" : "match";
        } else {
            DecodeParams params;
            // Channels are whole bytes of a pixel, rounded up: 24 bits give 3, 15 bits give 2 and
            // 5 bits give 1.
            params.channelCount = ((fmt & kFormatBppMask) + 7) / 8;
            std::string plan;
            // Either 16 bytes or the entire payload must lie inside the archive. This also guards
            // the subtraction below: if the extra record ran past the end, both tests fail and `n
            // - payloadAt` is never formed.
            bool readable = payloadAt + 16 <= n || payloadAt + s.info.payloadSize <= n;
            if (readable && params.channelCount <= 4) {
                try {
                    // Limits the reader to this payload, and to the archive when the payload is
                    // cut short.
                    const std::size_t avail = std::size_t(std::min<std::uint64_t>(s.info.payloadSize, n - payloadAt));
                    BitReader r(a.data() + payloadAt, avail);
                    readPayloadHead(r, fmt, params);
                    if (headHasRemapLevel(fmt)) plan = "L=" + std::to_string(params.remapLevel);
                    // For three channels with green first this yields text such as
                    // "ch0:slot1,mode0,K0 ch1:slot0,mode0 ch2:slot2,mode0,K0,c64/64". The
                    // coefficients appear only for the slots that use them: none below slot 2, two
                    // at slot 2, three at slot 3.
                    for (int c = 0; c < params.channelCount; ++c) {
                        const PlanEntry& e = params.plan.entry[c];
                        plan += (plan.empty() ? "" : " ") + std::string("ch") + std::to_string(c) + ":slot" +
                                std::to_string(e.slot) + ",mode" + std::to_string(e.mode) + (e.fast ? ",fast" : "");
                        if (e.transform) {
                            plan += ",K" + std::to_string(e.bias);
                            if (e.slot >= 2) plan += ",c" + std::to_string(e.c1) + "/" + std::to_string(e.c2);
                            if (e.slot == 3) plan += "/" + std::to_string(e.c3);
                        }
                    }
                } catch (const Error&) {
                    // A plan that does not parse is information for the listing, not a reason to
                    // stop the walk; the block's size is known without it.
                    plan = "unreadable";
                }
            }
            s.info.plan = plan;
            const PlanEntry& first = params.plan.entry[0];
            // The order of the tests matters: the per-channel flag outranks the model flag, and
            // the first channel's mode only counts when its entry is marked fast.
            if (fl & kFlagPerChannel) s.info.method = "per-channel";
            else if (!(fl & kFlagModel)) s.info.method = "match";
            else if (!first.fast) s.info.method = "context-model";
            else s.info.method = first.mode == 1 ? "mode-1" : first.mode == 2 ? "mode-2" : "none";
        }
        // Entered even when the block runs past the end, so that a truncated last image is still
        // listed and its decoding can report what is wrong.
        ++out.blocks;
        out.images.push_back(s.info);
        spans.push_back(s);
        pos = p;
        if (pos > n) return true;
    }
    return true;
}

// Counts the archive exactly as the viewer does, then finds its image blocks.
std::vector<BlockSpan> locateImages(const std::vector<std::uint8_t>& archive, std::uint64_t cap) {
    ArchiveReader counter(std::make_unique<MemoryStream>(archive), cap);
    countImages(counter, "archive");
    ArchiveInfo info;
    std::vector<BlockSpan> spans;
    walkBlocks(archive, info, spans);
    return spans;
}

// decodeBlock leaves exactly one of the two set, and callers test `error` before they take the
// image.
struct Decoded {
    std::optional<ImageBuffer> image;
    std::optional<Error> error;
};

// Decodes one image block on its own (with the skip blocks before it
// already passed), as the reader does when it reaches it.
Decoded decodeBlock(const std::vector<std::uint8_t>& archive, const BlockSpan& s, std::uint64_t cap) {
    Decoded d;
    try {
        // Trimmed to the archive: with 1000 bytes, a block at 900 claiming a length of 300 ends at
        // 1000 and yields a slice of 100 bytes.
        const std::uint64_t end = std::min<std::uint64_t>(archive.size(), s.offset + s.length);
        // The slice begins at the block head, so the reader sees what looks like an archive of one
        // image. Each job has its own copy and its own reader and shares no read position with the
        // others.
        std::vector<std::uint8_t> slice(archive.begin() + long(s.offset), archive.begin() + long(end));
        ArchiveReader reader(std::make_unique<MemoryStream>(std::move(slice)), cap);
        std::optional<ExtraData> extra;
        d.image = reader.readImage(&extra);
        // The reader can also come back without an image and without throwing; making that an
        // error keeps the rule that one member of the result is set.
        if (!d.image) throw Error(kMsgReadError, {}, "image cannot be read");
        // Known only after the read, since the tag arrives along with the image. By then `d.image`
        // is filled, which is why the handler resets it.
        if (extra && extra->tag == kRawImageTag) throw Error(kMsgRawImage, {}, "archived raw image");
    } catch (const Error& e) {
        d.image.reset();
        d.error = e;
    } catch (const std::bad_alloc&) {
        d.image.reset();
        d.error = Error(kMsgOutOfMemory, {}, "allocation failed");
    }
    return d;
}

// Gives back the spans as well as the results; the two vectors match index for index and are in
// archive order.
std::vector<Decoded> decodeAll(const std::vector<std::uint8_t>& archive, const DecodeOptions& opt,
                               std::vector<BlockSpan>& spans) {
    spans = locateImages(archive, opt.memoryCap);
    // One element per block, made before any thread runs, so the workers write side by side
    // without moving the vector.
    std::vector<Decoded> out(spans.size());
    parallelFor(spans.size(), opt.threads, [&](std::size_t i) { out[i] = decodeBlock(archive, spans[i], opt.memoryCap); });
    return out;
}

// Takes over the pixel and palette storage, so the conversion costs no second copy of the image.
Picture toPicture(ImageBuffer&& img) {
    Picture p;
    p.width = img.width;
    p.height = img.height;
    p.bitsPerPixel = img.bpp();
    p.grayscale = img.isGray();
    p.hasPalette = img.hasPalette();
    p.stride = img.stride;
    p.pixels = std::move(img.pixels);
    p.palette = std::move(img.palette);
    return p;
}

}  // namespace

// A depth outside 1 to 63 gives 0. encodeArchive tests the depth itself before calling, so its
// stride comparison is never made against that 0.
std::uint32_t pictureStride(std::uint16_t width, int bitsPerPixel) {
    if (bitsPerPixel < 1 || bitsPerPixel > 63) return 0;
    return imageStride(width, bitsPerPixel, true);
}

const char* versionString() { return "2.0.0"; }

Status inspectArchive(const std::vector<std::uint8_t>& archive, ArchiveInfo* info) {
    if (!info) return invalid("no output");
    *info = {};
    std::vector<BlockSpan> spans;
    // Walked before the count, so `info` lists the blocks found even if the count then throws and
    // an error status is returned.
    const bool wellFormed = walkBlocks(archive, *info, spans);
    try {
        ArchiveReader counter(std::make_unique<MemoryStream>(archive));
        // The count's message wins over the plain "bad file" below, which is used only if the
        // count passes and the walk does not.
        countImages(counter, "archive");
    } catch (const Error& e) {
        return statusOf(e);
    }
    if (!wellFormed) return statusOf(Error(kMsgBadFile, "archive"));
    return {};
}

Status decodeArchive(const std::vector<std::uint8_t>& archive, std::vector<Picture>* pictures,
                     const DecodeOptions& options) {
    if (!pictures) return invalid("no output");
    pictures->clear();
    try {
        std::vector<BlockSpan> spans;
        std::vector<Decoded> all = decodeAll(archive, options, spans);
        // Decoding is over by now. The results are taken in archive order, so the error returned
        // is that of the earliest failing image, regardless of timing.
        for (auto& d : all) {
            if (d.error) return statusOf(*d.error);
            pictures->push_back(toPicture(std::move(*d.image)));
        }
    } catch (const Error& e) {
        return statusOf(e);
    }
    return {};
}

Status decodeArchiveToBmp(const std::vector<std::uint8_t>& archive, std::vector<std::vector<std::uint8_t>>* bmps,
                          const DecodeOptions& options) {
    if (!bmps) return invalid("no output");
    bmps->clear();
    try {
        std::vector<BlockSpan> spans;
        std::vector<Decoded> all = decodeAll(archive, options, spans);
        // The conversion runs in archive order: each palette image's colours
        // are remembered for the images after it.
        DibConverter converter(options.memoryCap);
        for (auto& d : all) {
            if (d.error) return statusOf(*d.error);
            // The image is moved into the converter, so its pixels need not be kept beside the
            // bitmap made from them; the file bytes are built before the next image changes the
            // converter.
            std::vector<std::uint8_t> dib = converter.imageToDib(std::move(*d.image));
            bmps->push_back(bmpFileBytes(converter, dib));
        }
    } catch (const Error& e) {
        return statusOf(e);
    } catch (const std::bad_alloc&) {
        return statusOf(Error(kMsgOutOfMemory));
    }
    return {};
}

// Returns one status per image, in order, and one more if the walk stopped at a bad block.
std::vector<Status> verifyArchive(const std::vector<std::uint8_t>& archive, const DecodeOptions& options) {
    std::vector<Status> out;
    ArchiveInfo info;
    std::vector<BlockSpan> spans;
    // The walk is used without the throwing count, so the images ahead of a bad block are still
    // decoded and judged.
    const bool wellFormed = walkBlocks(archive, info, spans);
    std::vector<Decoded> all(spans.size());
    parallelFor(spans.size(), options.threads,
                [&](std::size_t i) { all[i] = decodeBlock(archive, spans[i], options.memoryCap); });
    for (auto& d : all) out.push_back(d.error ? statusOf(*d.error) : Status{});
    if (!wellFormed) out.push_back(statusOf(Error(kMsgBadFile, "archive", "bad block after the last image")));
    return out;
}

// ---- Encoding ---------------------------------------------------------------

namespace {

// One way of coding an image that is worth trying. `name` ends up in the report; for a stored
// candidate `options` stays unused and no trial is run.
struct Candidate {
    std::string name;
    bool stored = false;
    PayloadOptions options;
};

// Green first; blue from green; red from the mean of green and blue.
void greenFirst(PayloadOptions& o) {
    // The two slots are exchanged, so no two of the first three channels share one.
    o.entry[1].slot = 0;
    o.entry[0].slot = 1;
    o.entry[0].transform = true;
    o.entry[2].slot = 2;
    o.entry[2].transform = true;
    // Equal weights for the two channels already decoded make the prediction their mean.
    o.entry[2].c1 = 64;
    o.entry[2].c2 = 64;
    // With four channels the last one sits in slot 3 and is coded without a prediction from the
    // colours; with three, withPlan has given that entry slot 0 and it is left alone.
    if (o.entry[3].slot == 3) o.entry[3].transform = false;
}

// Works on a copy and returns it, so the caller's options stay as they were.
PayloadOptions withPlan(PayloadOptions o, int channels, int mode, bool fast) {
    o.plan = true;
    for (int i = 0; i < 4; ++i) {
        // Each real channel gets the slot of its own number; entries beyond them get 0. Three
        // channels give 0, 1, 2, 0.
        o.entry[i].slot = std::uint8_t(i < channels ? i : 0);
        o.entry[i].mode = std::uint8_t(mode);
        o.entry[i].fast = fast;
    }
    return o;
}

// Lists what to try, without coding anything. With Auto and both kinds of transform allowed, a
// three-channel 24-bit image without a palette gets ten: stored, two context-model, three match
// and two each for mode-1 and mode-2. An 8-bit palette image gets three: stored, context-model and
// match.
std::vector<Candidate> candidatesFor(const ImageBuffer& img, const EncodeOptions& opt) {
    std::vector<Candidate> c;
    const int bpp = img.bpp();
    const int channels = img.channelCount();
    // A plan is only used from 5 to 32 bits per pixel.
    const bool planOk = bpp > 4 && bpp <= 32;
    const bool colour = channels >= 3 && channels <= 4;
    // A `transforms` of 0 leaves only the plain variants, 1 only green first where there are
    // colours; other values allow both.
    const bool tryPlain = opt.transforms != 1;
    const bool tryGreen = colour && opt.transforms != 0;
    // Median prediction expects neighbouring values to be close in number, which palette indexes
    // need not be.
    const bool predictable = planOk && !img.hasPalette();
    auto add = [&](std::string name, PayloadOptions o) {
        // The level is part of a plan, so it is set only on options that have one; a negative
        // value leaves the options' own level in place.
        if (opt.remapLevel >= 0 && o.plan) o.remapLevel = opt.remapLevel;
        c.push_back({std::move(name), false, o});
    };
    const PackMethod m = opt.method;
    const bool any = m == PackMethod::Auto;
    if (opt.perChannel) {
        // An empty list tells encodeArchive that the method cannot code this image.
        if (!planOk) return c;
        const tqv::Method inner[] = {tqv::Method::ContextModel, tqv::Method::Match, tqv::Method::Mode1,
                                     tqv::Method::Mode2};
        const char* names[] = {"per-channel context-model", "per-channel match", "per-channel mode-1",
                               "per-channel mode-2"};
        const int picks[] = {any || m == PackMethod::ContextModel, any || m == PackMethod::Match, any || m == PackMethod::Mode1,
                             any || m == PackMethod::Mode2};
        // The three tables above are read with the same `k` and must keep the same order.
        for (int k = 0; k < 4; ++k) {
            if (!picks[k]) continue;
            tqv::Method ms[4] = {inner[k], inner[k], inner[k], inner[k]};
            PayloadOptions o = PayloadOptions::perChannelMethods(ms, channels);
            if (k == 1) for (int i = 0; i < 4; ++i) o.entry[i].mode = 1;  // match codes of MED residuals
            if (tryPlain) add(names[k], o);
            if (tryGreen) {
                // `o` is changed only after the plain variant has been added; add() took a copy,
                // so that one keeps its slots.
                greenFirst(o);
                add(std::string(names[k]) + ", green first", o);
            }
        }
        return c;
    }
    // Not reached with perChannel set, which returned above: such a request never falls back to a
    // stored image.
    if (any || m == PackMethod::Stored) c.push_back({"stored", true, {}});
    if (any || m == PackMethod::ContextModel) {
        // Where no plan is possible, green first cannot be expressed, so the plain variant is
        // offered even if only transforms were asked for.
        if (tryPlain || !planOk) add("context-model", PayloadOptions::whole(tqv::Method::ContextModel, channels));
        if (tryGreen) {
            // greenFirst changes entries only; withPlan has to switch the plan on for those
            // entries to count.
            PayloadOptions o = withPlan(PayloadOptions::whole(tqv::Method::ContextModel, channels), channels, 0, false);
            greenFirst(o);
            add("context-model, green first", o);
        }
    }
    if (any || m == PackMethod::Match) {
        if (tryPlain || !planOk) add("match", PayloadOptions::whole(tqv::Method::Match, channels));
        if (predictable) {
            // Mode 1 in every entry makes the match coder work on residuals of the median
            // prediction instead of on the pixels themselves.
            PayloadOptions o = withPlan(PayloadOptions::whole(tqv::Method::Match, channels), channels, 1, false);
            if (tryPlain) add("match, median prediction", o);
            if (tryGreen) {
                greenFirst(o);
                add("match, median prediction, green first", o);
            }
        }
    }
    if ((any && predictable) || m == PackMethod::Mode1 || m == PackMethod::Mode2) {
        for (tqv::Method pm : {tqv::Method::Mode1, tqv::Method::Mode2}) {
            const bool want = any || (pm == tqv::Method::Mode1 ? m == PackMethod::Mode1 : m == PackMethod::Mode2);
            // Two-channel images are passed over here, even if one of these modes was asked for by
            // name; the list may then come back empty.
            if (!want || !planOk || channels == 2) continue;
            const std::string name = pm == tqv::Method::Mode1 ? "mode-1" : "mode-2";
            PayloadOptions o = PayloadOptions::whole(pm, channels);
            // An image without three or four channels has no green-first variant, so it gets the
            // plain one whatever `transforms` says.
            if (tryPlain || !colour) add(name, o);
            if (tryGreen) {
                greenFirst(o);
                add(name + ", green first", o);
            }
        }
    }
    return c;
}

// The pixel areas agree, ignoring the bits of a row's last byte beyond the width.
bool samePixels(const ImageBuffer& a, const ImageBuffer& b) {
    if (a.stride != b.stride || a.pixels.size() != b.pixels.size()) return false;
    const std::uint64_t usedBits = std::uint64_t(a.width) * unsigned(a.bpp());
    const std::size_t full = std::size_t(usedBits / 8);
    const unsigned rest = unsigned(usedBits % 8);
    // Keeps the top `rest` bits, where the row's last pixels lie. A width of 10 at 1 bit gives one
    // full byte and a rest of 2, so the mask is 0xC0.
    const std::uint8_t mask = std::uint8_t(0xFF00u >> rest);
    for (std::size_t y = 0; y < a.height; ++y) {
        const std::uint8_t* p = a.pixels.data() + y * a.stride;
        const std::uint8_t* q = b.pixels.data() + y * b.stride;
        if (std::memcmp(p, q, full) != 0) return false;
        // `rest` is tested first: when it is 0 the row ends on a byte boundary, and p[full] could
        // lie behind the row or the whole pixel area.
        if (rest && ((p[full] ^ q[full]) & mask)) return false;
    }
    return true;
}

// `payload` counts only when `ok` is set; otherwise `note` says why. Trials of stored candidates
// are never run and keep these defaults.
struct Trial {
    bool ok = false;
    std::string note;
    EncodedPayload payload;
};

// Runs on a pool thread, so failures are written into the note and the other candidates carry on.
Trial runCandidate(const ImageBuffer& img, const Candidate& cand, std::uint64_t cap) {
    Trial t;
    try {
        std::string reason;
        if (!encodePayload(img, cand.options, t.payload, &reason)) {
            // The coder may refuse without giving a reason; the note then gets a general one, so
            // the report never shows a bare name.
            t.note = cand.name + ": " + (reason.empty() ? "cannot code this image" : reason);
            return t;
        }
        t.ok = true;
    } catch (const Error& e) {
        t.note = cand.name + ": " + e.detail();
    } catch (const std::bad_alloc&) {
        t.note = cand.name + ": out of memory";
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
        // createImage is told the depth and whether there is a palette, but nothing of grayscale,
        // so the whole format byte is copied over.
        back.format = img.format;
        // Leftover or lacking payload bytes count as a failure, even if the pixels happen to be
        // right.
        if (!decodePayload(p.bytes.data(), p.bytes.size(), h, back, cap)) {
            why = "payload not consumed exactly";
            return false;
        }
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

// One image of the archive being written, with its candidates and trials.
struct PendingImage {
    ImageBuffer img;
    std::vector<Candidate> cands;
    std::vector<Trial> trials;
    EncodeReport report;
    std::size_t chosen = 0;
    bool written = false;
    std::string failure;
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
    return perByte * double(p.img.pixels.size());
}

// Takes the smallest candidate that reads back.
void chooseCandidate(PendingImage& p, std::uint64_t cap) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < p.cands.size(); ++i) {
        // A stored candidate has no trial, so its `ok` is never set and it has to be let in by
        // name; candidates that failed leave their note.
        if (p.cands[i].stored || p.trials[i].ok) order.push_back(i);
        else p.report.notes.push_back(p.trials[i].note);
    }
    auto size = [&](std::size_t i) { return p.cands[i].stored ? p.img.pixels.size() : p.trials[i].payload.bytes.size(); };
    // Smallest first. The sort is stable, so on equal sizes the earlier candidate wins; stored
    // stands first in the list and so beats a payload that saves nothing.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return size(a) < size(b); });
    // Reading back is costly and stops at the first success. With context-model at 12000, match at
    // 15000 and stored at 30000 bytes, match is decoded only if context-model fails to read back.
    for (std::size_t i : order) {
        // Stored pixels go in as they are and need no decoding to prove them.
        if (p.cands[i].stored) {
            p.report.method = "stored";
            p.report.payloadBytes = p.img.pixels.size();
            p.chosen = i;
            p.written = true;
            break;
        }
        std::string why;
        if (!readsBack(p.img, p.trials[i].payload, cap, why)) {
            p.report.notes.push_back(p.cands[i].name + ": dropped, " + why);
            continue;
        }
        if (p.trials[i].payload.bytes.size() > 0xFFFFFFFFull) {
            p.report.notes.push_back(p.cands[i].name + ": payload too large");
            continue;
        }
        p.report.method = p.cands[i].name;
        p.report.payloadBytes = p.trials[i].payload.bytes.size();
        p.chosen = i;
        p.written = true;
        break;
    }
    // Set before the sizes are added below, so the last note is still a reason for a failure and
    // not a byte count.
    if (!p.written) p.failure = p.report.notes.empty() ? "no candidate" : p.report.notes.back();
    for (std::size_t i = 0; i < p.cands.size(); ++i)
        if (!p.cands[i].stored && p.trials[i].ok)
            p.report.notes.push_back(p.cands[i].name + ": " + std::to_string(p.trials[i].payload.bytes.size()) + " bytes");
}

}  // namespace

Status encodeArchive(const std::vector<Picture>& pictures, const EncodeOptions& options,
                     std::vector<std::uint8_t>* archive, std::vector<EncodeReport>* reports) {
    if (!archive) return invalid("no output");
    archive->clear();
    if (reports) reports->clear();
    ArchiveWriter writer;
    // Not limited by a job count here, because the number of trials is known only once a batch has
    // been filled.
    const unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    // Images are encoded in batches: every trial of a batch shares the
    // threads, the read-backs of a batch run in parallel, and the batch is
    // written in archive order. A batch holds enough trials to keep every
    // thread busy but bounds the payloads held at once.
    std::size_t n = 0;
    while (n < pictures.size()) {
        std::vector<PendingImage> batch;
        std::size_t jobs = 0;
        // The first image is always taken, so the loop moves on even if it alone has more trials
        // than wanted. With 8 threads the limit is 16: images of ten candidates each bring the
        // count to 10, then 20, and the batch closes at two.
        for (; n < pictures.size() && (batch.empty() || (jobs < 2 * std::size_t(threads) && batch.size() < 64)); ++n) {
            const Picture& p = pictures[n];
            const std::string which = pictures.size() > 1 ? "image " + std::to_string(n) + ": " : "";
            if (p.bitsPerPixel < 1 || p.bitsPerPixel > 63) return invalid(which + "bits per pixel must be 1 to 63");
            if (p.hasPalette && p.bitsPerPixel > 8) return invalid(which + "a palette needs 8 bits per pixel or fewer");
            if (p.hasPalette && p.grayscale) return invalid(which + "an image is either grayscale or has a palette");
            // Worked out after the depth has been checked, as pictureStride answers 0 for depths
            // out of range.
            const std::uint32_t stride = pictureStride(p.width, p.bitsPerPixel);
            if (p.stride != stride) return invalid(which + "stride must be " + std::to_string(stride));
            // Multiplied as size_t, since the product of a 32-bit stride and the height can exceed
            // 32 bits.
            if (p.pixels.size() != std::size_t(stride) * p.height) return invalid(which + "pixel area has the wrong size");
            // Every possible pixel value needs its three bytes, used or not: 48 bytes at 4 bits
            // per pixel.
            if (p.hasPalette && p.palette.size() != (std::size_t(3) << p.bitsPerPixel))
                return invalid(which + "palette must hold 3 * 2^bpp bytes");
            PendingImage pi;
            try {
                // Lays out the image under the memory cap before the caller's pixels are copied
                // in, so an image over the cap ends the call here.
                pi.img = createImage(p.width, p.height, p.bitsPerPixel, p.hasPalette, true, options.memoryCap);
            } catch (const Error& e) {
                return statusOf(e);
            }
            pi.img.format =
                std::uint8_t(p.bitsPerPixel | (p.grayscale ? kFormatGray : 0) | (p.hasPalette ? kFormatPalette : 0));
            pi.img.pixels = p.pixels;
            pi.img.palette = p.palette;
            pi.cands = candidatesFor(pi.img, options);
            if (pi.cands.empty())
                return Status{kStatusCannotEncode, which + "the chosen method cannot code a " +
                                                       std::to_string(p.bitsPerPixel) + "-bit image"};
            // Sized now, so that each trial has a fixed slot to write to when the threads run.
            pi.trials.resize(pi.cands.size());
            jobs += pi.cands.size();
            batch.push_back(std::move(pi));
        }
        struct Job {
            std::size_t image, cand;
            double cost;
        };
        // The trials of all images in the batch go into one list, so threads that are done with a
        // small image help with a large one. Stored candidates have nothing to run.
        std::vector<Job> work;
        for (std::size_t b = 0; b < batch.size(); ++b)
            for (std::size_t i = 0; i < batch[b].cands.size(); ++i)
                if (!batch[b].cands[i].stored) work.push_back({b, i, trialCost(batch[b], batch[b].cands[i])});
        // Longest first, with equal costs left in archive order. The order affects only the
        // running time, as each result goes to its own slot.
        std::stable_sort(work.begin(), work.end(), [](const Job& a, const Job& b) { return a.cost > b.cost; });
        parallelFor(work.size(), threads, [&](std::size_t j) {
            PendingImage& p = batch[work[j].image];
            p.trials[work[j].cand] = runCandidate(p.img, p.cands[work[j].cand], options.memoryCap);
        });
        // Starts after all trials have been joined, since choosing compares every trial of an
        // image.
        parallelFor(batch.size(), threads, [&](std::size_t b) { chooseCandidate(batch[b], options.memoryCap); });
        for (std::size_t b = 0; b < batch.size(); ++b) {
            PendingImage& p = batch[b];
            if (!p.written) {
                // `n` already stands behind the batch: with n at 20, a batch of 6 and b at 2, the
                // image is number 16.
                const std::size_t index = n - batch.size() + b;
                const std::string which = pictures.size() > 1 ? "image " + std::to_string(index) + ": " : "";
                return Status{kStatusCannotEncode, which + "cannot encode: " + p.failure};
            }
            // The writer appends, so this loop stays on one thread and in picture order.
            if (p.cands[p.chosen].stored) writer.storedImage(p.img);
            else writer.compressedImage(p.img, p.trials[p.chosen].payload.flags, p.trials[p.chosen].payload.bytes);
            // Moved last, when the image has been written and its report is no longer needed here.
            if (reports) reports->push_back(std::move(p.report));
        }
    }
    *archive = writer.take();
    // The archive is handed over only at this point; each earlier return leaves the caller's
    // vector empty, as it was cleared at the start.
    return {};
}

}  // namespace tqv
