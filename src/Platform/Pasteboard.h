#pragma once
// The general clipboard as items of typed data, with a change count that
// moves whenever anyone takes it over, and data that may be supplied only when
// a reader asks for it.
//
//   auto count = board.clearContents();             // ours now, empty
//   board.writeItems({item});                        // item may carry a provider
//   bool stillOurs = board.changeCount() == count;
//
// Main thread only, except that providers are called on the backend's own
// thread. The Linux backend owns the X11 CLIPBOARD selection; there is at most
// one item, whose types are the owner's targets.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

using PasteboardBytes = std::string;

// The plain UTF-8 text type; the Linux backend also answers its aliases.
inline constexpr std::string_view plainTextPasteboardType = "UTF8_STRING";

// Supplies data on request. May be called on any thread.
class PasteboardDataProvider {
public:
    virtual ~PasteboardDataProvider() = default;
    virtual std::optional<PasteboardBytes> provide(const std::string& type) = 0;
    // The data given by provide() for `type` reached the reader.
    virtual void supplied(const std::string& type) = 0;
};

struct PasteboardItem {
    struct Entry {
        std::string type;
        PasteboardBytes data;                             // when no provider
        std::shared_ptr<PasteboardDataProvider> provider; // supplies the data lazily
    };
    std::vector<Entry> entries;
};

// What became of this process's clipboard contents when it handed them to
// the desktop's clipboard manager before exiting.
enum class ClipboardHandOff {
    notOwned,  // the clipboard is another program's (or empty): nothing to keep
    accepted,  // the manager took the contents over; they outlive this process
    noManager, // no clipboard manager runs: the contents end with this process
    refused,   // the manager refused or did not answer in time
};

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    virtual std::int64_t changeCount() = 0;
    // None when the board gives no item list.
    virtual std::optional<std::size_t> itemCount() = 0;
    // The types the board lists, over all items.
    virtual std::vector<std::string> types() = 0;
    virtual std::vector<std::string> itemTypes(std::size_t item) = 0;
    // None when the data cannot be read. Reads at most `limit` + 1 bytes, so a
    // longer result means the data exceeds `limit`.
    virtual std::optional<PasteboardBytes> data(std::size_t item, const std::string& type,
                                                std::size_t limit) = 0;
    // Empties the board and makes it this process's; returns the new change count.
    virtual std::int64_t clearContents() = 0;
    // Puts items on a board this process has just cleared.
    virtual bool writeItems(const std::vector<PasteboardItem>& items) = 0;
    // Before this process exits: asks the desktop's clipboard manager to keep
    // what this process holds on the board, serving its reads meanwhile.
    virtual ClipboardHandOff handOffToManager(double timeoutSeconds) = 0;
};

} // namespace Platform
