// The viewer's entry point: runs the command and turns every fatal condition
// into its message box and exit code.
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/float_mode.h"
#include "front/platform.h"
#include "front/viewer_flow.h"

int main(int argc, char** argv) {
    // The predictive decoders' single-precision arithmetic is defined with
    // results below the normal range flushed to zero.
    tqv::enableFlushToZero();
    auto platform = tqv::front::makePlatform();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        return tqv::front::runProgram(*platform, args);
    } catch (const tqv::Error& e) {
        return tqv::front::reportFatal(*platform, e);
    } catch (const std::bad_alloc&) {
        return tqv::front::reportFatal(*platform, tqv::Error(tqv::kMsgOutOfMemory, {}, "allocation failed"));
    } catch (const std::length_error&) {
        return tqv::front::reportFatal(*platform, tqv::Error(tqv::kMsgOutOfMemory, {}, "allocation too large"));
    }
}
