#pragma once
// The contract through which a voice pipeline would talk to a language model: the
// roles of chat messages, a tool the pipeline offers the model, and the model
// interface. Declarations only; nothing here implements or calls them.
//
//   PipelineTool clock("time", "Current local time", 30, [](const std::string&) { return now(); });
//   std::string answer = llm->respond({{MessageRole::user, "What time is it?"}}, {clock});

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace AudioCommon {

enum class MessageRole : int { system = 0, user = 1, assistant = 2, tool = 3 };

constexpr std::optional<MessageRole> messageRole(int rawValue) {
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<MessageRole>(rawValue);
}
constexpr int rawValue(MessageRole role) { return static_cast<int>(role); }

struct PipelineTool {
    // The arguments come with the cooldown before the handler.
    PipelineTool(std::string name, std::string description, int cooldown,
                 std::function<std::string(const std::string&)> handler)
        : name(std::move(name)), description(std::move(description)), handler(std::move(handler)), cooldown(cooldown) {}

    const std::string name;
    const std::string description;
    // Text in, text out; the format is the tool's own.
    const std::function<std::string(const std::string&)> handler;
    // Seconds before the tool may be called again.
    const int cooldown;
};

class PipelineLLM {
public:
    virtual ~PipelineLLM() = default;
    // The model's reply to the conversation so far, calling the offered tools as it needs;
    // runs on the caller's thread until the reply is complete.
    virtual std::string respond(const std::vector<std::pair<MessageRole, std::string>>& messages,
                                const std::vector<PipelineTool>& tools) = 0;
    // Forgets any state kept from earlier replies.
    virtual void resetConversation() = 0;
};

} // namespace AudioCommon
