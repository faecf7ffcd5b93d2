#pragma once
// UTF-8 checks for bytes that come from outside (stored secrets, log files).

#include <string_view>
#include <unicode/ustring.h>

namespace Hushwright {

// True when `bytes` is well-formed UTF-8 (the empty text is).
inline bool isValidUtf8(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

} // namespace Hushwright
