#pragma once
// PulseAudio backend of the system-audio steps: the "tap" is the monitor of the
// server's default sink, recorded as float at the sink's rate and channel count. A
// pid stands for the sink inputs whose application.process.id it is (none: object 0).
// A change of the default sink counts as a device change: the listeners hear of it
// and the recording moves to the new sink's monitor.
//
//   Platform::Linux::PulseSystemAudioHAL hal(pulse.address());
//   AudioCommon::SystemAudioTap tap(hal, false, {});
//
// A monitor cannot leave processes out: canExcludeProcesses() is false, and a capture
// asked to exclude any is refused.
// Statuses: 0, or a PulseAudio error code (the connection's, or PA_ERR_TIMEOUT).

#include <chrono>
#include <memory>
#include <string>

#include "Platform/SystemAudioHAL.h"

namespace Platform::Linux {

class PulseSystemAudioHAL final : public SystemAudioHAL {
public:
    explicit PulseSystemAudioHAL(std::string server = {},
                                 std::chrono::milliseconds deadline = std::chrono::milliseconds(3000));
    ~PulseSystemAudioHAL() override;

    bool canExcludeProcesses() const override { return false; }
    std::int32_t translatePid(std::int32_t pid, std::uint32_t& processObject) override;
    std::int32_t createProcessTap(const ProcessTapDescription& description, std::uint32_t& tapID) override;
    std::int32_t destroyProcessTap(std::uint32_t tapID) override;
    std::int32_t readTapSampleRate(std::uint32_t tapID, double& sampleRate) override;
    std::int32_t createAggregateDevice(const nlohmann::json& composition, std::uint32_t& deviceID) override;
    std::int32_t destroyAggregateDevice(std::uint32_t deviceID) override;
    std::int32_t addTapFormatListener(std::uint32_t tapID, Executor& queue, std::function<void()> listener,
                                      ListenerToken& token) override;
    std::int32_t addDefaultOutputListener(Executor& queue, std::function<void()> listener,
                                          ListenerToken& token) override;
    std::int32_t removeListener(ListenerToken token) override;
    std::int32_t createIOProc(std::uint32_t deviceID, Executor& queue, IOBlock block,
                              std::optional<std::uint64_t>& procID) override;
    std::int32_t destroyIOProc(std::uint32_t deviceID, std::uint64_t procID) override;
    std::int32_t startDevice(std::uint32_t deviceID, std::uint64_t procID) override;
    std::int32_t stopDevice(std::uint32_t deviceID, std::uint64_t procID) override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace Platform::Linux
