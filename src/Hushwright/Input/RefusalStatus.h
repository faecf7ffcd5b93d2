#pragma once
// The status shown after a delivery was refused.
//
//   setStatusMessage(Hushwright::refusalStatus(result.message));

#include <string>
#include <string_view>

namespace Hushwright {

// The reason, then where the result can be copied from. A reason that ends by
// saying the result can be copied gives that place instead of saying it twice.
std::string refusalStatus(std::string_view reason);

} // namespace Hushwright
