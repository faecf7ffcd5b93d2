#pragma once
// The steps by which system-audio capture records what the desktop plays: a tap on
// the output of every process (less some), wrapped in a private device whose IO block
// delivers the tapped audio. Calls return a status (0 for success); ids of 0 mean none.
//
//   hal.translatePid(pid, object); hal.createProcessTap(description, tap);
//   hal.readTapSampleRate(tap, rate); hal.createAggregateDevice(composition, device);
//   hal.createIOProc(device, ioQueue, block, proc); hal.startDevice(device, proc);
//
// Listener and IO blocks run on the executors they were registered with. After
// stopDevice() and destroyIOProc() return, no further IO block is posted.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Executor.h"

namespace Platform {

// One buffer of an IO cycle: `channels` interleaved float channels in `byteSize` bytes.
struct HALAudioBuffer {
    std::uint32_t channels = 1;
    const void* data = nullptr;
    std::uint32_t byteSize = 0;
};

struct HALTimeStamp {
    static constexpr std::uint32_t hostTimeValid = 2;
    std::uint64_t hostTime = 0;
    std::uint32_t flags = 0;
};

struct ProcessTapDescription {
    std::vector<std::uint32_t> excludedProcesses;  // process objects
    std::string name;
    std::string uuid;
    bool isPrivate = true;
    int muteBehavior = 0;  // 0: the tapped processes go on playing
    bool mono = true;
};

class SystemAudioHAL {
public:
    using IOBlock = std::function<void(const std::vector<HALAudioBuffer>& input, const HALTimeStamp& inputTime)>;
    using ListenerToken = std::uint64_t;

    virtual ~SystemAudioHAL() = default;

    // Whether a tap can leave the excluded processes' audio out of what it records.
    virtual bool canExcludeProcesses() const { return true; }

    virtual std::int32_t translatePid(std::int32_t pid, std::uint32_t& processObject) = 0;
    virtual std::int32_t createProcessTap(const ProcessTapDescription& description, std::uint32_t& tapID) = 0;
    virtual std::int32_t destroyProcessTap(std::uint32_t tapID) = 0;
    // The tap stream's sample rate.
    virtual std::int32_t readTapSampleRate(std::uint32_t tapID, double& sampleRate) = 0;
    virtual std::int32_t createAggregateDevice(const nlohmann::json& composition, std::uint32_t& deviceID) = 0;
    virtual std::int32_t destroyAggregateDevice(std::uint32_t deviceID) = 0;
    // Told on `queue` when the tap's format changes / the default output device changes.
    virtual std::int32_t addTapFormatListener(std::uint32_t tapID, Executor& queue, std::function<void()> listener,
                                              ListenerToken& token) = 0;
    virtual std::int32_t addDefaultOutputListener(Executor& queue, std::function<void()> listener,
                                                  ListenerToken& token) = 0;
    virtual std::int32_t removeListener(ListenerToken token) = 0;
    virtual std::int32_t createIOProc(std::uint32_t deviceID, Executor& queue, IOBlock block,
                                      std::optional<std::uint64_t>& procID) = 0;
    virtual std::int32_t destroyIOProc(std::uint32_t deviceID, std::uint64_t procID) = 0;
    virtual std::int32_t startDevice(std::uint32_t deviceID, std::uint64_t procID) = 0;
    virtual std::int32_t stopDevice(std::uint32_t deviceID, std::uint64_t procID) = 0;
};

} // namespace Platform
