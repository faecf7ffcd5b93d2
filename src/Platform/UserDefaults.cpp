/*
 * Keeps Booleans, texts and byte values by key, in two stores with the same interface. The file
 * store loads its JSON object once, in the constructor, and answers getters from that copy under a
 * mutex. Its setters and remove() wrap their value and pass through change(), which writes an
 * edited copy to disk before adopting it, so memory does not run ahead of the file. The memory
 * store keeps tagged values in a map and can be told to refuse changes. The Base64 functions at
 * the end carry byte values through JSON strings.
 */
#include "Platform/UserDefaults.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/BoundedFile.h"
#include "Platform/Paths.h"

namespace Platform {

namespace {

constexpr std::string_view dataTag = "data";


// write() may take fewer bytes than asked, so the loop drops what was taken and goes on with the
// rest. An interrupted call is repeated; any other error ends the attempt with part of the text
// written.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The object must have exactly one member: {"data": "SGk="} counts as bytes, but the same object
// with a second member reads as absent.
bool isDataValue(const VoiceCore::JsonValue& value) {
    return value.is_object() && value.size() == 1 && value.contains(dataTag) && value[dataTag].is_string();
}

} // namespace

std::optional<std::filesystem::path> FileUserDefaults::defaultFile() {
    auto config = Paths::configFolder();
    if (!config)
        return std::nullopt;
    return *config / "user-defaults.json";
}

// values_ starts as an empty object, so every early exit below leaves a usable, empty store.
FileUserDefaults::FileUserDefaults(std::filesystem::path file)
    : file_(std::move(file)), values_(VoiceCore::JsonValue::object()) {
    std::string bytes;
    try {
        bytes = readBoundedFile(file_, largestFileBytes);
    } catch (const std::filesystem::filesystem_error& e) {
        // A missing file is an ordinary first start; returning here skips the rename.
        if (e.code() == std::errc::no_such_file_or_directory)
            return;
        bytes.clear(); // a link, a FIFO, a device or an oversized file: not ours to read
    }
    try {
        auto parsed = VoiceCore::json::parse(bytes);
        if (parsed.is_object()) {
            values_ = std::move(parsed);
            return;
        }
    } catch (const VoiceCore::JsonDecodingError&) {
    }
    // Keep what we cannot read: the next write would otherwise replace it.
    std::error_code ignored;
    // The suffix is appended to the full name, giving user-defaults.json.unreadable. A failed
    // rename is ignored and the store still starts empty.
    auto aside = file_;
    aside += ".unreadable";
    std::filesystem::rename(file_, aside, ignored);
}

std::optional<std::string> FileUserDefaults::data(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end() || !isDataValue(*it))
        return std::nullopt;
    // Text that decode() refuses gives nothing, so a damaged value also reads as absent.
    return Base64::decode((*it)[dataTag].get_ref<const std::string&>());
}

std::optional<bool> FileUserDefaults::boolean(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

std::optional<std::string> FileUserDefaults::string(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// The wrapping object tells bytes from text: the bytes "Hi" are stored as {"data": "SGk="}, while
// setString would store plain "Hi".
bool FileUserDefaults::setData(std::string_view key, std::string_view bytes) {
    VoiceCore::JsonValue value = VoiceCore::JsonValue::object();
    value[dataTag] = Base64::encode(bytes);
    return change(key, std::move(value));
}

bool FileUserDefaults::setBoolean(std::string_view key, bool value) {
    return change(key, VoiceCore::JsonValue(value));
}

bool FileUserDefaults::setString(std::string_view key, std::string_view value) {
    return change(key, VoiceCore::JsonValue(std::string(value)));
}

// No value means erase. Removing an absent key still rewrites the file and reports how that went.
bool FileUserDefaults::remove(std::string_view key) {
    return change(key, std::nullopt);
}

// The lock is held through the disk write, so changes follow one another and getters wait. Editing
// a copy means a failed write leaves values_ matching the old file.
bool FileUserDefaults::change(std::string_view key, std::optional<VoiceCore::JsonValue> value) {
    std::lock_guard lock(mutex_);
    VoiceCore::JsonValue next = values_;
    if (value)
        next[std::string(key)] = std::move(*value);
    else
        next.erase(std::string(key));
    if (!write(next))
        return false;
    values_ = std::move(next);
    return true;
}

bool FileUserDefaults::write(const VoiceCore::JsonValue& document) const {
    std::string text;
    try {
        // Encoding comes before any file is touched, so a value that cannot be encoded fails with
        // the old file intact.
        text = VoiceCore::json::dump(document);
    } catch (const VoiceCore::JsonEncodingError&) {
        return false;
    }
    const auto folder = file_.parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return false;
    // Write a private temporary file beside the target and rename it over, so a
    // crash leaves either the old file or the new one, never half of one.
    std::string temporary = (folder / (file_.filename().string() + ".XXXXXX")).string();
    // mkstemp fills in the XXXXXX in place, so from here `temporary` holds the real name that
    // rename and unlink need.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    // The contents must reach the disk before the rename; otherwise a crash could leave the final
    // name on an incomplete file.
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    // close() stands first so that the descriptor is released even when an earlier step failed.
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(temporary.c_str(), file_.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself durable. The new file is already in place, so a
    // failure here does not change the result.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// --- MemoryUserDefaults -----------------------------------------------------

std::optional<std::string> MemoryUserDefaults::data(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end() || it->second.kind != Value::Kind::data)
        return std::nullopt;
    return it->second.text;
}

std::optional<bool> MemoryUserDefaults::boolean(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end() || it->second.kind != Value::Kind::boolean)
        return std::nullopt;
    return it->second.flag;
}

std::optional<std::string> MemoryUserDefaults::string(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end() || it->second.kind != Value::Kind::string)
        return std::nullopt;
    return it->second.text;
}

bool MemoryUserDefaults::setData(std::string_view key, std::string_view bytes) {
    return put(key, {Value::Kind::data, std::string(bytes)});
}

bool MemoryUserDefaults::setBoolean(std::string_view key, bool value) {
    return put(key, {Value::Kind::boolean, {}, value});
}

bool MemoryUserDefaults::setString(std::string_view key, std::string_view value) {
    return put(key, {Value::Kind::string, std::string(value)});
}

// As in the file store, removing an absent key succeeds.
bool MemoryUserDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (failWrites)
        return false;
    if (auto it = values_.find(key); it != values_.end())
        values_.erase(it);
    return true;
}

// The kind is replaced along with the value, so after setBoolean on a key that held text, string()
// finds nothing.
bool MemoryUserDefaults::put(std::string_view key, Value value) {
    std::lock_guard lock(mutex_);
    if (failWrites)
        return false;
    values_.insert_or_assign(std::string(key), std::move(value));
    return true;
}

// --- Base64 -----------------------------------------------------------------

namespace Base64 {

namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 0 to 63, or -1 for any other character. '=' is among those, which is how decode() refuses
// misplaced padding.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
} // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte of 0x80 or more would otherwise spread
        // ones over its neighbours. "Man" makes 0x4D616E, split into 19, 22, 5, 46, or "TWFu".
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes remain at most. "M" alone gives 19 and 16, hence "TQ=="; "Ma" gives "TWE=".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2)
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding is recognised in the last group alone; an '=' in an earlier group reaches
        // sextet() and fails.
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        if (pad == 1 && text[i + 2] == '=')
            return std::nullopt;
        int s[4];
        for (int k = 0; k < 4 - pad; ++k) {
            s[k] = sextet(text[i + k]);
            if (s[k] < 0)
                return std::nullopt;
        }
        // Padded places count as zero bits, and the tests on `pad` below drop the bytes they would
        // produce: "TWE=" gives 0x4D6100 and yields just "Ma".
        for (int k = 4 - pad; k < 4; ++k)
            s[k] = 0;
        const unsigned v = (unsigned(s[0]) << 18) | (unsigned(s[1]) << 12) | (unsigned(s[2]) << 6) | unsigned(s[3]);
        out += static_cast<char>((v >> 16) & 0xFF);
        if (pad < 2)
            out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1)
            out += static_cast<char>(v & 0xFF);
    }
    return out;
}

} // namespace Base64

} // namespace Platform
