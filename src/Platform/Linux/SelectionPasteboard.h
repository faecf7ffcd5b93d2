#pragma once
// A desktop clipboard as a Pasteboard, whatever protocol carries it: one
// thread owns the display connection and runs every call (`run`), and this
// base answers the public calls from what this process holds (`HeldClipboard`)
// or, when someone else owns the clipboard, through the backend's reading.
// A backend supplies its connection's loop and its protocol's serving and
// reading (the hooks below, all called on that thread).
//
//   class X11Pasteboard final : public Linux::SelectionPasteboard { ... };
//   startWorker([this](ConnectionJobs& jobs) { while (jobs.runDue()) pollTheConnection(); });
//   ~X11Pasteboard() { stopWorker(); ... }

#include "Platform/Linux/ConnectionJobs.h"
#include "Platform/Pasteboard.h"

#include <functional>
#include <thread>

namespace Platform::Linux {

// What this process holds on the clipboard, and the change count; the
// connection thread's alone.
struct HeldClipboard {
    std::int64_t count = 0;
    bool owning = false;
    std::vector<PasteboardItem::Entry> entries;
    // Data conversions served to other programs since `entries` were put on.
    std::int64_t reads = 0;

    // What answers a request for `target`: the reply's type and bytes, and the
    // entry they came from (its provider hears when they reached the reader).
    struct Served {
        std::string type;
        PasteboardBytes bytes;
        const PasteboardItem::Entry* entry = nullptr;
    };

    // The entry that answers `type` (the plain text answers its aliases); none when not held.
    const PasteboardItem::Entry* entryFor(const std::string& type) const;
    // The types this process offers for `entries`, in order, each once; STRING
    // only for a text at hand that fits ISO 8859-1 (a provider is not asked).
    std::vector<std::string> offeredTypes() const;
    // None when nothing held answers `target`. STRING and TEXT come from the
    // plain text when there is one, as ISO 8859-1 and as UTF8_STRING.
    std::optional<Served> serve(const std::string& target) const;
    // The bytes of `type` for this process's own reading, at most `limit` + 1 of them.
    std::optional<PasteboardBytes> read(const std::string& type, std::size_t limit) const;
};

class SelectionPasteboard : public Pasteboard {
public:
    ~SelectionPasteboard() override;
    SelectionPasteboard(const SelectionPasteboard&) = delete;
    SelectionPasteboard& operator=(const SelectionPasteboard&) = delete;

    virtual bool connected() const = 0;

    std::int64_t changeCount() final;
    std::optional<std::size_t> itemCount() final;
    std::vector<std::string> types() final;
    std::vector<std::string> itemTypes(std::size_t item) final;
    std::optional<PasteboardBytes> data(std::size_t item, const std::string& type, std::size_t limit) final;
    std::int64_t clearContents() final;
    bool writeItems(const std::vector<PasteboardItem>& items) final;
    ClipboardHandOff handOffToManager(double timeoutSeconds) final;

protected:
    SelectionPasteboard() = default;

    // Starts the connection's thread; `loop` returns once `jobs.runDue()` is false.
    void startWorker(std::function<void(ConnectionJobs& jobs)> loop);
    bool workerRunning() const { return worker_.joinable(); }
    // Ends the thread; a backend calls it before tearing its connection down.
    void stopWorker();
    ConnectionJobs& jobs() { return jobs_; }

    // Runs `f` on the connection's thread and waits for it.
    template <class F>
    auto run(F f) -> decltype(f()) {
        return jobs_.run(std::move(f));
    }

    HeldClipboard held_;

private:
    // What the owner lists; none when it lists nothing we can read.
    std::optional<std::vector<std::string>> listedTypes();

    // Every event the server has sent so far is handled.
    virtual void sync() = 0;
    // The connection still works (a lost one reads nothing).
    virtual bool usable() { return true; }
    // Someone else's types; none when the owner does not list them, empty when nobody owns it.
    virtual std::optional<std::vector<std::string>> foreignTypes() = 0;
    virtual std::optional<PasteboardBytes> readForeign(const std::string& type, std::size_t limit) = 0;
    // Makes this process the owner of an empty clipboard (`held_.owning` tells whether it is now).
    virtual void claim() = 0;
    // Offers what `held_.entries` holds now, on a clipboard this process owns.
    virtual void publish() = 0;
    virtual ClipboardHandOff handOff(double timeoutSeconds) = 0;

    ConnectionJobs jobs_;
    std::thread worker_;
};

} // namespace Platform::Linux
