#pragma once
// A scripted system-audio HAL: statuses per step, a log of every call in order, and
// IO cycles and listener events that the test delivers onto the registered queues.
//
//   TestSupport::FakeSystemAudioHAL hal;
//   hal.status["createProcessTap"] = 560947818;     // '!obj'
//   hal.deliver(samples, 2);                        // one interleaved IO cycle, posted to the IO queue

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Platform/SystemAudioHAL.h"

namespace TestSupport {

class FakeSystemAudioHAL final : public Platform::SystemAudioHAL {
public:
    std::int32_t translatePid(std::int32_t pid, std::uint32_t& processObject) override;
    std::int32_t createProcessTap(const Platform::ProcessTapDescription& description, std::uint32_t& tapID) override;
    std::int32_t destroyProcessTap(std::uint32_t tapID) override;
    std::int32_t readTapSampleRate(std::uint32_t tapID, double& sampleRate) override;
    std::int32_t createAggregateDevice(const nlohmann::json& composition, std::uint32_t& deviceID) override;
    std::int32_t destroyAggregateDevice(std::uint32_t deviceID) override;
    std::int32_t addTapFormatListener(std::uint32_t tapID, Platform::Executor& queue, std::function<void()> listener,
                                      ListenerToken& token) override;
    std::int32_t addDefaultOutputListener(Platform::Executor& queue, std::function<void()> listener,
                                          ListenerToken& token) override;
    std::int32_t removeListener(ListenerToken token) override;
    std::int32_t createIOProc(std::uint32_t deviceID, Platform::Executor& queue, IOBlock block,
                              std::optional<std::uint64_t>& procID) override;
    std::int32_t destroyIOProc(std::uint32_t deviceID, std::uint64_t procID) override;
    std::int32_t startDevice(std::uint32_t deviceID, std::uint64_t procID) override;
    std::int32_t stopDevice(std::uint32_t deviceID, std::uint64_t procID) override;

    // Posts one IO cycle of interleaved float samples; false when no IO proc runs.
    bool deliver(std::vector<float> samples, std::uint32_t channels, Platform::HALTimeStamp time = {});
    // Posts a listener event (the format or the default output changed).
    void fireFormatChange();
    void fireDefaultOutputChange();
    std::vector<std::string> calls();
    std::size_t registeredListeners();

    // Script: a status per step name, the ids it hands out (0 = none), the tap's rate.
    std::map<std::string, std::int32_t> status;
    std::map<std::int32_t, std::uint32_t> processObjects;  // pid -> object; default pid + 1000
    std::uint32_t tapID = 11, aggregateID = 22;
    bool giveProcID = true;
    double sampleRate = 48000;
    nlohmann::json lastComposition;
    Platform::ProcessTapDescription lastDescription;

private:
    std::int32_t step(const std::string& name);
    std::mutex mutex_;
    std::vector<std::string> calls_;
    struct Listener {
        bool format;
        Platform::Executor* queue;
        std::function<void()> block;
    };
    std::map<ListenerToken, Listener> listeners_;
    ListenerToken nextToken_ = 1;
    Platform::Executor* ioQueue_ = nullptr;
    IOBlock io_;
    bool running_ = false;
};

} // namespace TestSupport
