#pragma once
// UTF-8 checks and repair for bytes that come from outside (stored secrets, log files, recogniser output).

#include <string>
#include <string_view>
#include <unicode/ustring.h>
#include <vector>

namespace Hushwright {

// True when `bytes` is well-formed UTF-8 (the empty text is).
inline bool isValidUtf8(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

// `bytes` with every ill-formed sequence replaced by U+FFFD (one per maximal
// invalid subpart); well-formed input comes back unchanged.
inline std::string repairedUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) return std::string(bytes);
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    int32_t substitutions = 0;
    const auto size = static_cast<int32_t>(bytes.size());
    u_strFromUTF8WithSub(nullptr, 0, &units, bytes.data(), size, 0xFFFD, &substitutions, &status);
    std::vector<UChar> utf16(static_cast<std::size_t>(units) + 1);
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(utf16.data(), units + 1, &units, bytes.data(), size, 0xFFFD, &substitutions, &status);
    if (U_FAILURE(status)) return std::string(bytes.size(), '?');
    std::string out(static_cast<std::size_t>(units) * 3, '\0');
    int32_t length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, utf16.data(), units, &status);
    if (U_FAILURE(status)) return std::string(bytes.size(), '?');
    out.resize(static_cast<std::size_t>(length));
    return out;
}

} // namespace Hushwright
