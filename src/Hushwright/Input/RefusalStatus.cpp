/*
 * Cuts a trailing copy hint from a refusal reason, then appends the sentence that points to the
 * history.
 */
#include "Hushwright/Input/RefusalStatus.h"

namespace Hushwright {

std::string refusalStatus(std::string_view reason) {
    static constexpr std::string_view copyable = "。結果をコピーできます";
    if (reason.ends_with(copyable))
        reason.remove_suffix(copyable.size());
    return std::string(reason) + "。結果は履歴からコピーできます";
}

} // namespace Hushwright
