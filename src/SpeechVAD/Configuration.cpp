/*
 * Gives callers a shared, constant segmentation configuration, created on first call.
 */
#include "SpeechVAD/Configuration.h"

namespace SpeechVAD {

const SegmentationConfig& SegmentationConfig::defaultConfig() {
    static const SegmentationConfig config;
    return config;
}

} // namespace SpeechVAD
