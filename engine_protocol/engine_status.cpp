/*
 * Turns an engine status value into short words for log texts. Each status the protocol header
 * names maps to a fixed phrase, and any other value is printed in hexadecimal.
 */
#include "engine_protocol/engine_status.h"

#include <cstdio>

#include "engine_protocol/nfe_protocol.h"

namespace hbt {

std::string EngineStatusWords(uint32_t status) {
    switch (status) {
        case kStatusSuccess: return "success";
        case kStatusUnsuccessful: return "general failure";
        case kStatusInvalidParameter: return "invalid request";
        case kStatusNoMemory: return "out of memory";
        case kStatusAccessDenied: return "access denied";
        case kStatusBufferTooSmall: return "reply larger than the buffer";
        case kStatusObjectTypeMismatch: return "not the engine's device";
        case kStatusSharingViolation: return "device held by another program";
        case kStatusServerDisabled: return "engine not started";
        case kStatusInvalidParameter1: return "wrong record size";
        case kStatusInvalidParameter2: return "wrong length field";
        case kStatusInvalidParameter3: return "host patterns not terminated";
        case kStatusCancelled: return "cancelled";
        case kStatusNoSuchRedirect: return "no connect held with this id";
        case kStatusNotConfigured: return "not configured yet";
        case kStatusInvalidBufferSize: return "wrong buffer size";
        case kStatusNotFound: return "no such connection";
        case kStatusAlreadyStarted: return "already started";
        default: break;
    }
    // 24 bytes hold "status 0x" (9 characters), eight hex digits and the terminating zero, 18 in
    // all; e.g. 0xC00000BB gives "status 0xC00000BB".
    char text[24];
    std::snprintf(text, sizeof text, "status 0x%08X", status);
    return text;
}

}  // namespace hbt
