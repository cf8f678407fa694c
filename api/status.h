// The library's errors as values: the core's typed errors and failed
// allocations become a Status with the viewer's message number and text.
#pragma once

#include <new>
#include <stdexcept>
#include <string>

#include "common/tqv_error.h"
#include "tqv/tqv.h"

namespace tqv {

// The viewer's text, and why in brackets where the core knows more.
Status statusOf(const Error& e);
Status invalid(std::string message);

// Runs an API call's body with its errors turned into a Status: the core's
// fatal conditions keep their message number, a failed allocation is "Out of
// memory!".
template <class Body>
Status guarded(Body&& body) {
    try {
        return body();
    } catch (const Error& e) {
        return statusOf(e);
    } catch (const std::bad_alloc&) {
        return statusOf(Error(kMsgOutOfMemory, {}, "allocation failed"));
    } catch (const std::length_error&) {
        return statusOf(Error(kMsgOutOfMemory, {}, "allocation failed"));
    }
}

}  // namespace tqv
