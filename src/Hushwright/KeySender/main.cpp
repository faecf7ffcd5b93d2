#include "Hushwright/KeySender/InstanceChannel.h"

// `hushwright-key press|release|toggle`: what a compositor binding runs on
// every edge of the recording key. The same message as `hushwright
// --recording-key`, without starting the whole application each time.
int main(int argc, char** argv) {
    using namespace Hushwright::InstanceChannel;
    return tellRecordingKey(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), HUSHWRIGHT_IDENTITY,
                            senderUsage);
}
