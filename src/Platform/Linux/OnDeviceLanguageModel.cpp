#include "Platform/OnDeviceLanguageModel.h"

namespace Platform {

// No on-device language model is available on Linux desktops; learned corrections are registered by hand.
std::shared_ptr<OnDeviceLanguageModel> systemLanguageModel() { return nullptr; }

}  // namespace Platform
