/*
 * Plays the audio system's part without any device: operations log a step name and return the
 * status scripted for it. Registered listeners and the IO block are kept with their queues, and
 * the test triggers them through deliver() and the fire methods, which post to those queues. A
 * cycle is delivered only between a successful startDevice and the stop, and while an IO block is
 * registered.
 */
#include "support/FakeSystemAudioHAL.h"

#include <memory>

namespace TestSupport {

// Takes mutex_ itself, so callers must lock only after it returns, or they would lock it twice. A
// name with no entry in status yields 0.
std::int32_t FakeSystemAudioHAL::step(const std::string& name) {
    std::lock_guard guard(mutex_);
    calls_.push_back(name);
    const auto found = status.find(name);
    return found == status.end() ? 0 : found->second;
}

std::int32_t FakeSystemAudioHAL::translatePid(std::int32_t pid, std::uint32_t& processObject) {
    // The pid is part of the step name, so a status for pid 42 is scripted under "translatePid
    // 42". Without an entry in processObjects its object is 1042.
    const auto s = step("translatePid " + std::to_string(pid));
    const auto found = processObjects.find(pid);
    processObject = found == processObjects.end() ? std::uint32_t(pid + 1000) : found->second;
    return s;
}
std::int32_t FakeSystemAudioHAL::createProcessTap(const Platform::ProcessTapDescription& description, std::uint32_t& id) {
    lastDescription = description;
    // The id is written whatever status is returned.
    id = tapID;
    return step("createProcessTap");
}
std::int32_t FakeSystemAudioHAL::destroyProcessTap(std::uint32_t) { return step("destroyProcessTap"); }
std::int32_t FakeSystemAudioHAL::readTapSampleRate(std::uint32_t, double& rate) {
    rate = sampleRate;
    return step("readTapSampleRate");
}
std::int32_t FakeSystemAudioHAL::createAggregateDevice(const nlohmann::json& composition, std::uint32_t& id) {
    lastComposition = composition;
    id = aggregateID;
    return step("createAggregateDevice");
}
std::int32_t FakeSystemAudioHAL::destroyAggregateDevice(std::uint32_t) { return step("destroyAggregateDevice"); }
std::int32_t FakeSystemAudioHAL::addTapFormatListener(std::uint32_t, Platform::Executor& queue,
                                                      std::function<void()> listener, ListenerToken& token) {
    const auto s = step("addTapFormatListener");
    std::lock_guard guard(mutex_);
    token = nextToken_++;
    // The leading true marks a format listener; default-output listeners carry false, and the fire
    // methods select on it.
    listeners_[token] = {true, &queue, std::move(listener)};
    return s;
}
std::int32_t FakeSystemAudioHAL::addDefaultOutputListener(Platform::Executor& queue, std::function<void()> listener,
                                                          ListenerToken& token) {
    const auto s = step("addDefaultOutputListener");
    std::lock_guard guard(mutex_);
    token = nextToken_++;
    listeners_[token] = {false, &queue, std::move(listener)};
    return s;
}
std::int32_t FakeSystemAudioHAL::removeListener(ListenerToken token) {
    const auto s = step("removeListener");
    std::lock_guard guard(mutex_);
    listeners_.erase(token);
    return s;
}
std::int32_t FakeSystemAudioHAL::createIOProc(std::uint32_t, Platform::Executor& queue, IOBlock block,
                                              std::optional<std::uint64_t>& procID) {
    const auto s = step("createIOProc");
    std::lock_guard guard(mutex_);
    // When giveProcID is false, procID keeps the caller's value, so a test can combine a success
    // status with no id.
    if (giveProcID) procID = 33;
    ioQueue_ = &queue;
    io_ = std::move(block);
    return s;
}
std::int32_t FakeSystemAudioHAL::destroyIOProc(std::uint32_t, std::uint64_t) {
    const auto s = step("destroyIOProc");
    std::lock_guard guard(mutex_);
    io_ = nullptr;
    ioQueue_ = nullptr;
    return s;
}
std::int32_t FakeSystemAudioHAL::startDevice(std::uint32_t, std::uint64_t) {
    const auto s = step("startDevice");
    std::lock_guard guard(mutex_);
    // A nonzero scripted status leaves the device stopped, and deliver() then returns false.
    running_ = s == 0;
    return s;
}
std::int32_t FakeSystemAudioHAL::stopDevice(std::uint32_t, std::uint64_t) {
    const auto s = step("stopDevice");
    std::lock_guard guard(mutex_);
    running_ = false;
    return s;
}

bool FakeSystemAudioHAL::deliver(std::vector<float> samples, std::uint32_t channels, Platform::HALTimeStamp time) {
    std::lock_guard guard(mutex_);
    if (!running_ || !io_ || !ioQueue_) return false;
    // The buffer handed to the block holds a raw pointer, so shared ownership keeps the samples
    // alive until the posted work has run.
    auto data = std::make_shared<std::vector<float>>(std::move(samples));
    // block is a copy, so a cycle already posted still has it after destroyIOProc. The size is in
    // bytes: 960 floats give 3840.
    ioQueue_->post([block = io_, data, channels, time] {
        block({Platform::HALAudioBuffer{channels, data->data(), std::uint32_t(data->size() * 4)}}, time);
    });
    return true;
}

void FakeSystemAudioHAL::fireFormatChange() {
    std::lock_guard guard(mutex_);
    for (auto& [token, l] : listeners_) {
        // The entry stays registered, so each firing posts it again until removeListener.
        if (l.format) l.queue->post(l.block);
    }
}
void FakeSystemAudioHAL::fireDefaultOutputChange() {
    std::lock_guard guard(mutex_);
    for (auto& [token, l] : listeners_) {
        if (!l.format) l.queue->post(l.block);
    }
}
std::vector<std::string> FakeSystemAudioHAL::calls() {
    std::lock_guard guard(mutex_);
    return calls_;
}
std::size_t FakeSystemAudioHAL::registeredListeners() {
    std::lock_guard guard(mutex_);
    return listeners_.size();
}

} // namespace TestSupport
