/*
 * Checks a local GGML Whisper file or a Qwen model folder and returns resolved paths and the
 * weight size, or throws when a rule is broken. validateWhisper goes from location and name to
 * size and header fields. validateQwen first resolves the folder, because later path checks
 * compare against a root without links, then scans names and links, checks configuration and
 * tokenizer files, and finally the weights. The asset function turns a requested name into a real
 * path inside the root. Of the weight files only the headers are read, and nothing is kept between
 * calls.
 */
#include "VoiceCore/ModelValidator.h"

#include <algorithm>
#include <array>
#include <istream>
#include <cerrno>
#include <cmath>
#include <deque>
#include <map>
#include <ostream>
#include <system_error>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace VoiceCore {

// MARK: - Error

namespace {

// The payload is a finished message for invalidLocation and invalidAsset and a file name or label
// for the other kinds. Limit and actual are used only by the two size kinds.
std::string describe(ModelValidationError::Kind kind, const std::string& payload, std::uint64_t limit,
                     std::uint64_t actual) {
    using Kind = ModelValidationError::Kind;
    switch (kind) {
    case Kind::invalidLocation: return "Invalid model location: " + payload;
    case Kind::missingAsset: return "Missing model asset: " + payload;
    case Kind::invalidAsset: return "Invalid model asset: " + payload;
    case Kind::unsafePath: return "Model asset escapes the selected directory: " + payload;
    case Kind::incompleteDownload: return "Incomplete model download: " + payload;
    case Kind::tooSmall:
        return payload + " is too small (" + std::to_string(actual) + " bytes; at least " + std::to_string(limit) +
               " required).";
    case Kind::tooLarge:
        return payload + " is too large (" + std::to_string(actual) + " bytes; maximum " + std::to_string(limit) +
               ").";
    }
    return payload;
}

} // namespace

// The base class is initialised before the members, so describe reads the payload before it is
// moved into payload_.
ModelValidationError::ModelValidationError(Kind kind, std::string payload, std::uint64_t limit, std::uint64_t actual)
    : std::runtime_error(describe(kind, payload, limit, actual)), kind_(kind), payload_(std::move(payload)),
      limit_(limit), actual_(actual) {}

// Kinds without a size pass 0 for both numbers; describe does not print them.
ModelValidationError ModelValidationError::invalidLocation(std::string message) {
    return {Kind::invalidLocation, std::move(message), 0, 0};
}
ModelValidationError ModelValidationError::missingAsset(std::string name) {
    return {Kind::missingAsset, std::move(name), 0, 0};
}
ModelValidationError ModelValidationError::invalidAsset(std::string message) {
    return {Kind::invalidAsset, std::move(message), 0, 0};
}
ModelValidationError ModelValidationError::unsafePath(std::string name) {
    return {Kind::unsafePath, std::move(name), 0, 0};
}
ModelValidationError ModelValidationError::incompleteDownload(std::string name) {
    return {Kind::incompleteDownload, std::move(name), 0, 0};
}
// The shared limit field holds the minimum here and the maximum in tooLarge, so a reader must look
// at the kind first.
ModelValidationError ModelValidationError::tooSmall(std::string file, std::uint64_t minimum, std::uint64_t actual) {
    return {Kind::tooSmall, std::move(file), minimum, actual};
}
ModelValidationError ModelValidationError::tooLarge(std::string file, std::uint64_t maximum, std::uint64_t actual) {
    return {Kind::tooLarge, std::move(file), maximum, actual};
}

std::ostream& operator<<(std::ostream& out, const ModelValidationError& error) { return out << error.what(); }

namespace ModelValidator {
namespace {

using Error = ModelValidationError;

constexpr std::uint64_t kMiB = 1024 * 1024;
// Bounds files that readJSON loads and parses whole in memory.
constexpr std::uint64_t kSmallJSONCap = 16 * kMiB;
// The higher cap is for the tokenizer files that go through streamJSON, which does not keep the
// document.
constexpr std::uint64_t kLargeJSONCap = 128 * kMiB;
constexpr std::uint64_t kMaximumMergesBytes = 16 * kMiB;
// A safetensors header is loaded whole, so its declared length must be bounded before memory is
// reserved for it.
constexpr std::uint64_t kMaximumHeaderBytes = 16 * kMiB;
// Ends the resolution of links that point at each other, such as a to b and b back to a.
constexpr int kMaximumLinkHops = 40;

// The last component of a path, ignoring trailing slashes (as a URL does).
std::string lastPathComponent(const fs::path& path) {
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // The root has no name after its slash and stands for itself. Otherwise "/models/qwen/" gives
    // "qwen".
    if (text == "/") return text;
    auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Undoes percent encoding: "my%20model" becomes "my model". A percent sign without two hex digits
// after it, as in "50%" or "%zz", is kept as written.
std::string hexDecoded(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist: for "%4" at the end of the text, i + 2 equals the size and the
        // text is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex(text[i + 1]);
            int lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Skips the two digits; the loop's own increment skips the percent sign.
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// The file-system path of a location, or nothing when it is not local.
std::optional<fs::path> localPath(const fs::path& location) {
    const std::string& text = location.native();
    if (text.empty()) return std::nullopt;
    constexpr std::string_view fileScheme = "file://";
    if (text.size() >= fileScheme.size() && std::equal(fileScheme.begin(), fileScheme.end(), text.begin(),
                                                       [](char a, char b) { return a == std::tolower(b); })) {
        std::string rest = text.substr(fileScheme.size());
        // Only "file:///path" and "file://localhost/path" name this machine.
        if (rest.rfind("localhost/", 0) == 0) rest.erase(0, 9);
        if (rest.empty() || rest.front() != '/') return std::nullopt;
        std::string decoded = hexDecoded(rest);
        // An encoded "%00" turns into a NUL, where the system calls would end the path, so they
        // would open a different path from the one checked.
        if (decoded.find('\0') != std::string::npos) return std::nullopt;
        return fs::path(decoded);
    }
    // "scheme://..." is a URL of another kind.
    auto colon = text.find("://");
    if (colon != std::string::npos && colon > 0) {
        bool scheme = std::isalpha(static_cast<unsigned char>(text[0]));
        for (std::size_t i = 1; i < colon && scheme; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
        }
        if (scheme) return std::nullopt;
    }
    // A plain path is returned unchanged; whether it exists is left to the callers.
    return location;
}

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
    // Saved first, because building the exception may run calls that overwrite errno.
    int code = errno;
    throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

// Closes its descriptor on every way out of a scope, exceptions included. A negative value means
// the open failed. It must not be copied, since both copies would close the same descriptor.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd); // a failure to close is of no interest to a reader
    }
};

// MARK: - JSON helpers

// Parses like a strict JSON reader: the top level must be an array or object.
std::optional<Json> parseDocument(std::string_view text) {
    // Nesting is judged on the raw text, before the parser builds a tree of it.
    if (json::nestsTooDeeply(text)) return std::nullopt;
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    // With exceptions off, malformed input comes back as a discarded value. A bare scalar such as
    // 42 is refused as well.
    if (value.is_discarded() || !(value.is_object() || value.is_array())) return std::nullopt;
    return value;
}

// Booleans pass this first look and are refused later by unsignedInteger. For a shape entry that
// decides the message: true is reported as an invalid shape, text as invalid tensor data.
bool isNumberLike(const Json& value) { return value.is_number() || value.is_boolean(); }

// A JSON number that is a whole, non-negative value below 2^64 (booleans are not).
std::optional<std::uint64_t> unsignedInteger(const Json& value) {
    constexpr double twoTo64 = 18446744073709551616.0;
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        // The conversion rounds, so the largest 64-bit values become 2^64 as a double and are
        // refused.
        if (static_cast<double>(v) >= twoTo64) return std::nullopt;
        return v;
    }
    // Non-negative integers were handled above, since the library also counts unsigned numbers as
    // integers.
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // 3.0 is accepted as 3 and 3.5 is refused. The range must be tested before the cast,
        // because converting an out-of-range double to an integer is undefined.
        if (!std::isfinite(d) || d < 0 || std::floor(d) != d || d >= twoTo64) return std::nullopt;
        return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A result longer than size tells the caller that the file grew after stat. Callers check size
// against their cap first, which bounds the memory used.
std::string readWhole(const fs::path& url, std::uint64_t size) {
    // Read at most what stat promised (plus one byte to notice growth).
    std::string bytes = readPrefix(url, static_cast<std::size_t>(size) + 1);
    return bytes;
}

Json readJSON(const fs::path& url, std::uint64_t maximumBytes) {
    const std::string name = lastPathComponent(url);
    std::uint64_t size = fileSize(url);
    // The shortest JSON object, "{}", has two bytes.
    if (size < 2 || size > maximumBytes) throw Error::invalidAsset(name + " has an invalid JSON file size.");
    std::string bytes;
    try {
        bytes = readWhole(url, size);
    } catch (const std::exception&) {
        // A failed read gets the same verdict as bad syntax, so callers see one error type for a
        // file that cannot be used.
        throw Error::invalidAsset(name + " contains malformed JSON.");
    }
    // Repeated after reading, because a file that was exactly at the cap may have grown by the
    // extra byte.
    if (bytes.size() > maximumBytes) throw Error::invalidAsset(name + " has an invalid JSON file size.");
    auto document = parseDocument(bytes);
    if (!document) throw Error::invalidAsset(name + " contains malformed JSON.");
    // parseDocument also lets arrays through, so they get their own message here.
    if (!document->is_object()) throw Error::invalidAsset(name + " must contain a JSON object.");
    return std::move(*document);
}

// MARK: - Streamed JSON checks

// The large tokenizer files are checked through parser events, so a huge or
// hostile file is never held in memory; the verdicts are those of readJSON.

// Reads a descriptor in blocks, at most `budget` bytes, and remembers a failure.
class BoundedFileBuffer final : public std::streambuf {
public:
    // Borrows the descriptor, which must stay open for as long as the buffer is used.
    BoundedFileBuffer(int fd, std::uint64_t budget) : fd_(fd), left_(budget) {}
    bool failed() const { return failed_; }
    std::uint64_t consumed() const { return consumed_; } // bytes read from the file
    // Reads what is left of the budget without keeping it.
    void drain() {
        // Throws away unread characters first, since underflow would otherwise keep returning the
        // current one and never read on.
        setg(nullptr, nullptr, nullptr);
        while (underflow() != traits_type::eof()) setg(nullptr, nullptr, nullptr);
    }

protected:
    int_type underflow() override {
        // The streambuf contract: underflow returns the current character without consuming it.
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        while (left_ > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, block_.size()));
            const ssize_t n = ::read(fd_, block_.data(), want);
            // A read interrupted by a signal has not failed and is tried again.
            if (n < 0 && errno == EINTR) continue;
            // The parser sees a read error and the end of the file alike as end of input; this
            // flag lets streamJSON tell them apart.
            if (n < 0) failed_ = true;
            if (n <= 0) break;
            left_ -= static_cast<std::uint64_t>(n);
            consumed_ += static_cast<std::uint64_t>(n);
            // The one block is refilled each time, so memory stays at 64 KiB however large the
            // file is.
            setg(block_.data(), block_.data(), block_.data() + n);
            // The conversion keeps a byte of 0xFF distinct from the end-of-file value.
            return traits_type::to_int_type(block_[0]);
        }
        return traits_type::eof();
    }

private:
    int fd_;
    std::uint64_t left_;
    std::uint64_t consumed_ = 0;
    bool failed_ = false;
    std::array<char, 1 << 16> block_{};
};

// What every streamed check tracks: nesting and the kind of the top level.
struct SaxShape {
    enum class Kind { scalar, object, array };
    std::size_t depth = 0; // containers open around the next value or key
    std::optional<Kind> top;
    bool tooDeep = false;

    // Only a value met outside all containers is the document itself, so nested values leave top
    // alone.
    void value(Kind kind) {
        if (depth == 0) top = kind;
    }
    bool open() {
        // Returning false makes the parser stop at once. The flag records the reason, which
        // streamJSON reports as malformed.
        if (++depth > json::maximumNesting) tooDeep = true;
        return !tooDeep;
    }
    void close() { --depth; }
};

// Adapts parser events to a check's value(kind, text)/key/close hooks.
template <typename Check>
struct SaxEvents {
    using Kind = SaxShape::Kind;
    Check& check;
    SaxShape& shape;

    // The check is told first and the shape after it, so a check sees the depth at which the value
    // stands. For a container that is the depth outside it, because open runs last.
    bool scalar(std::optional<bool> validID, const std::string* text = nullptr) {
        check.value(Kind::scalar, validID, text);
        shape.value(Kind::scalar);
        return true;
    }
    bool null() { return scalar(false); }
    bool boolean(bool) { return scalar(false); }
    bool number_integer(Json::number_integer_t v) { return scalar(v >= 0); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(true); }
    // Uses the rule of unsignedInteger, so 3.0 counts as an ID and 3.5 does not.
    bool number_float(Json::number_float_t v, const std::string&) { return scalar(unsignedInteger(Json(v)).has_value()); }
    // Strings alone hand over their text, so a null text pointer tells a check that the value is
    // something else.
    bool string(Json::string_t& v) { return scalar(false, &v); }
    bool binary(Json::binary_t&) { return scalar(false); }
    bool start_object(std::size_t) {
        check.value(Kind::object, false, nullptr);
        shape.value(Kind::object);
        return shape.open();
    }
    bool start_array(std::size_t) {
        check.value(Kind::array, false, nullptr);
        shape.value(Kind::array);
        return shape.open();
    }
    bool key(Json::string_t& k) {
        check.key(k);
        return true;
    }
    bool end_object() { return end(); }
    bool end_array() { return end(); }
    bool end() {
        // The check is called before the depth drops, so in its close hook the depth still counts
        // the container being closed.
        check.close();
        shape.close();
        return true;
    }
    // Returning false ends the parse as failed without an exception.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// vocab.json: a non-empty object whose every value is an unsigned integer (a
// key given twice counts with its last value, as a whole parse keeps it).
struct VocabCheck {
    explicit VocabCheck(const SaxShape& s) : shape(s) {}
    const SaxShape& shape;
    std::string member;
    bool anyMember = false;
    // Holds the members whose latest value is not an ID. For {"a":-1,"a":5} the first value
    // inserts a, the second erases it, and the file passes.
    std::unordered_set<std::string> invalid;

    void key(const std::string& k) {
        // Depth 1 means directly inside the top-level container; keys of nested objects are
        // ignored.
        if (shape.depth != 1) return;
        member = k;
        anyMember = true;
    }
    void value(SaxShape::Kind, std::optional<bool> validID, const std::string*) {
        // For {"a":{"b":1}} the inner object arrives at depth 1 and marks a as invalid; its own
        // value arrives at depth 2 and is skipped.
        if (shape.depth != 1 || shape.top != SaxShape::Kind::object) return;
        if (validID.value_or(false))
            invalid.erase(member);
        else
            invalid.insert(member);
    }
    void close() {}
    // anyMember is needed because an empty object has no invalid entries either.
    bool passes() const { return anyMember && invalid.empty(); }
};

// tokenizer.json: "model" is an object whose "type" is non-empty text and whose
// "vocab" is a non-empty object or list (the last of repeated keys counts).
struct TokenizerCheck {
    using Kind = SaxShape::Kind;
    explicit TokenizerCheck(const SaxShape& s) : shape(s) {}
    const SaxShape& shape;
    std::string topKey;
    std::string modelKey;
    bool inModel = false;
    bool watchingVocab = false;
    bool modelIsObject = false;
    bool typeValid = false;
    bool vocabValid = false;

    void key(const std::string& k) {
        // Depth 1 holds the top-level keys, depth 2 the keys inside "model", and depth 3 the
        // entries of "vocab". In {"model":{"type":"BPE","vocab":{"a":0}}} the key a arrives at
        // depth 3 and proves that the vocabulary is not empty.
        if (shape.depth == 1) topKey = k;
        else if (shape.depth == 2 && inModel) modelKey = k;
        else if (shape.depth == 3 && watchingVocab) vocabValid = true;
    }
    void value(Kind kind, std::optional<bool>, const std::string* text) {
        if (shape.depth == 1 && shape.top == Kind::object && topKey == "model") {
            // A repeated "model" replaces the earlier one, so what was learned about its type and
            // vocabulary is cleared.
            modelIsObject = inModel = kind == Kind::object;
            typeValid = vocabValid = false;
        } else if (shape.depth == 2 && inModel && modelKey == "type") {
            // The pointer is null for values that are not strings, which makes a numeric type
            // invalid.
            typeValid = text && !text->empty();
        } else if (shape.depth == 2 && inModel && modelKey == "vocab") {
            // Starts as invalid again, so an empty container or a scalar fails; the first entry
            // inside the container sets it to true.
            vocabValid = false;
            watchingVocab = kind != Kind::scalar;
        } else if (shape.depth == 3 && watchingVocab) {
            // List elements have no keys, so the value itself shows that the list is not empty.
            vocabValid = true;
        }
    }
    void close() {
        // Depth 2 is the end of a container directly under the top level and depth 3 one level
        // deeper. Clearing the flags keeps later siblings from being taken for parts of the model
        // or its vocabulary.
        if (shape.depth == 2) inModel = false;
        if (shape.depth == 3) watchingVocab = false;
    }
    bool passes() const { return modelIsObject && typeValid && vocabValid; }
};

// Streams a JSON file through a check, with readJSON's size, malformed and
// not-an-object verdicts; answers the check's own verdict.
template <typename Check>
bool streamJSON(const fs::path& url, std::uint64_t maximumBytes) {
    const std::string name = lastPathComponent(url);
    const std::uint64_t size = fileSize(url);
    if (size < 2 || size > maximumBytes) throw Error::invalidAsset(name + " has an invalid JSON file size.");
    // Built once, because an open failure, a read failure and bad syntax all end in this same
    // verdict.
    const Error malformed = Error::invalidAsset(name + " contains malformed JSON.");
    // O_NONBLOCK: a file swapped for a FIFO after the checks must not hang us.
    FileDescriptor file{::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) throw malformed;
    // At most what stat promised, plus one byte to notice growth.
    BoundedFileBuffer buffer(file.fd, size + 1);
    std::istream in(&buffer);
    SaxShape shape;
    Check check(shape);
    SaxEvents<Check> events{check, shape};
    bool parsed = false;
    try {
        // Strict mode also fails on content that follows the first complete document.
        parsed = Json::sax_parse(in, &events, Json::input_format_t::json, /*strict=*/true);
    } catch (const std::exception&) {
        parsed = false;
    }
    // The parser may stop early at an error. Only a file that was exactly at the cap can exceed it
    // by the extra byte, so the rest is read then to let the size verdict come before the syntax
    // verdict.
    if (size == maximumBytes && buffer.consumed() <= maximumBytes) buffer.drain();
    if (buffer.failed()) throw malformed;
    if (buffer.consumed() > maximumBytes) throw Error::invalidAsset(name + " has an invalid JSON file size.");
    // The order of these tests matches readJSON: read failure, size, syntax, then kind. A scalar
    // at the top counts as malformed, an array as not an object.
    if (!parsed || shape.tooDeep || shape.top == SaxShape::Kind::scalar) throw malformed;
    if (shape.top != SaxShape::Kind::object) throw Error::invalidAsset(name + " must contain a JSON object.");
    return check.passes();
}

// MARK: - Folder rules

void scanForUnsafeOrIncompleteAssets(const fs::path& root) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    // A folder that cannot be opened is reported as a bad location, unlike an error met later
    // during the walk.
    if (ec) throw Error::invalidLocation("The model directory cannot be read.");
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        const std::string name = lastPathComponent(entry.path());
        // Entries below a resolved root are real paths unless they are links
        // themselves: links to folders are not entered.
        std::error_code linkError;
        // A separate error code keeps this query from overwriting the one that belongs to the
        // walk.
        if (entry.is_symlink(linkError)) {
            auto target = resolvedPath(entry.path());
            // Links are allowed when their target lies inside the root. A link to a missing file
            // inside the root passes here, since resolvedPath accepts missing components; asset
            // refuses it when it is requested.
            if (!target || !isInside(*target, root)) throw Error::unsafePath(name);
        }
        // Applies to files and folders at every depth reached, so one leftover "x.part" in a
        // subfolder refuses the model.
        rejectIncompleteName(name);
    }
    // A failed increment also ends the loop, so without this test a half-finished walk would look
    // like a complete one.
    if (ec) throw fs::filesystem_error("cannot walk the model directory", root, ec);
}

void validateConfiguration(const fs::path& root) {
    Json config = readJSON(asset("config.json", root), kSmallJSONCap);
    auto lowered = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    };
    std::string modelType;
    // A missing or non-text model_type leaves an empty string, so the architectures can still
    // identify the model.
    if (auto it = config.find("model_type"); it != config.end() && it->is_string()) modelType = it->get<std::string>();
    std::vector<std::string> architectures;
    // The list counts only if each element is text; ["QwenModel", 1] is ignored as a whole.
    if (auto it = config.find("architectures"); it != config.end() && it->is_array() &&
                                                 std::all_of(it->begin(), it->end(),
                                                             [](const Json& v) { return v.is_string(); })) {
        for (const auto& v : *it) architectures.push_back(v.get<std::string>());
    }
    // Either field is enough, and the match is a substring without regard to case, so
    // "Qwen2ForCausalLM" qualifies.
    bool qwen = lowered(modelType).find("qwen") != std::string::npos ||
                std::any_of(architectures.begin(), architectures.end(), [&](const std::string& a) {
                    return lowered(a).find("qwen") != std::string::npos;
                });
    if (!qwen) throw Error::invalidAsset("config.json does not identify a Qwen model.");
}

// Line breaks of the merges file: LF, VT, FF, CR (CRLF once), NEL, LS, PS.
bool isLineBreak(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }
// Besides the tab this covers the Unicode space separators, such as the no-break space and the
// ideographic space.
bool isBlank(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// True when a line that does not start with '#' has at least two pieces separated by blanks. For
// "#version: 0.2" followed by "a b", the first line is skipped and the second one decides. The
// text must be valid UTF-8 and short enough for a 32-bit index; validateTokenizer sees to both
// first.
bool hasMergeRule(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    bool atLineStart = true;
    bool commentLine = false;
    int pieces = 0;
    bool inPiece = false;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (isLineBreak(c)) {
            // Judged at the end of a line. The LF of a CRLF pair merely ends an empty line with no
            // pieces.
            if (!commentLine && pieces >= 2) return true;
            atLineStart = true;
            commentLine = false;
            pieces = 0;
            inPiece = false;
            continue;
        }
        if (atLineStart) {
            // Only the first character of a line makes it a comment; a '#' further on is an
            // ordinary piece.
            commentLine = c == '#';
            atLineStart = false;
        }
        if (isBlank(c)) {
            inPiece = false;
        } else if (!inPiece) {
            inPiece = true;
            ++pieces;
        }
    }
    // The last line may have no line break, so it is judged here.
    return !commentLine && pieces >= 2;
}

bool isValidUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // ICU reports an ill-formed sequence as a negative value.
        if (c < 0) return false;
    }
    return true;
}

void validateTokenizer(const fs::path& root) {
    if (!streamJSON<VocabCheck>(asset("vocab.json", root), kLargeJSONCap))
        throw Error::invalidAsset("vocab.json has no valid token IDs.");

    const std::string mergesMessage = "merges.txt has no valid UTF-8 BPE merge rules.";
    fs::path merges = asset("merges.txt", root);
    std::uint64_t mergesSize = fileSize(merges);
    // The size is checked before reading, so the read reserves at most the cap plus one byte.
    if (mergesSize == 0 || mergesSize > kMaximumMergesBytes) throw Error::invalidAsset(mergesMessage);
    std::string text;
    try {
        text = readWhole(merges, mergesSize);
    } catch (const std::exception&) {
        throw Error::invalidAsset(mergesMessage);
    }
    // The order matters: hasMergeRule relies on text that has already passed the UTF-8 check.
    if (text.size() > kMaximumMergesBytes || !isValidUTF8(text) || !hasMergeRule(text))
        throw Error::invalidAsset(mergesMessage);

    std::error_code ec;
    // This file is optional. When it is present it must be valid, although vocab.json and
    // merges.txt have already passed.
    if (fs::exists(root / "tokenizer.json", ec)) {
        const bool valid = streamJSON<TokenizerCheck>(asset("tokenizer.json", root), kLargeJSONCap);
        if (!valid) throw Error::invalidAsset("tokenizer.json does not contain a tokenizer model.");
    }
}

// "model-00002-of-00005.safetensors" gives the prefix "model", number 2 and count 5.
struct ShardName {
    std::string prefix;
    unsigned number;
    unsigned count;
};

// ^(.+)-([0-9]{5})-of-([0-9]{5})\.safetensors$ where "." stops at line breaks.
std::optional<ShardName> parseShardName(std::string_view name) {
    constexpr std::string_view extension = ".safetensors";
    constexpr std::size_t tail = 15; // "-NNNNN-of-NNNNN"
    if (!endsWith(name, extension)) return std::nullopt;
    std::string_view stem = name.substr(0, name.size() - extension.size());
    // The extra character demands a prefix of at least one byte, and the length makes the fixed
    // positions below valid.
    if (stem.size() < tail + 1) return std::nullopt;
    std::string_view prefix = stem.substr(0, stem.size() - tail);
    std::string_view digits = stem.substr(stem.size() - tail);
    auto isDigits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Within the 15 characters the first dash is at 0, the number at 1 to 5, "-of-" at 6 to 9 and
    // the count at 10 to 14.
    if (digits[0] != '-' || !isDigits(digits.substr(1, 5)) || digits.substr(6, 4) != "-of-" ||
        !isDigits(digits.substr(10, 5)))
        return std::nullopt;
    for (std::string_view breakChar : {"\n", "\v", "\f", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        if (prefix.find(breakChar) != std::string_view::npos) return std::nullopt;
    // stoul cannot fail here: both parts are five digits, so the largest value is 99999.
    return ShardName{std::string(prefix), static_cast<unsigned>(std::stoul(std::string(digits.substr(1, 5)))),
                     static_cast<unsigned>(std::stoul(std::string(digits.substr(10, 5))))};
}

// Accepts either the single file model.safetensors or one numbered set with a common prefix and
// count. The caller has already refused an empty list.
void validateUnindexedShardNames(const std::vector<std::string>& names) {
    if (names.size() == 1 && names.front() == "model.safetensors") return;
    std::optional<ShardName> previous;
    unsigned expectedCount = 0;
    std::set<unsigned> numbers;
    for (const auto& name : names) {
        auto shard = parseShardName(name);
        if (!shard || shard->number < 1 || shard->count < 1 || shard->number > shard->count)
            throw Error::invalidAsset("Use model.safetensors or a complete indexed/numbered shard set.");
        if (!previous) expectedCount = shard->count;
        // The insert fails for a number seen before, for example when "00001" appears twice under
        // the same count.
        if ((previous && previous->prefix != shard->prefix) || shard->count != expectedCount ||
            !numbers.insert(shard->number).second)
            throw Error::invalidAsset("Weight shard names are inconsistent.");
        previous = shard;
    }
    // The numbers are distinct and lie within 1 to count, so equal sizes prove that none is
    // missing. Shards 1 and 3 of 3 give 2 against 3 and are refused.
    if (numbers.size() != expectedCount)
        throw Error::incompleteDownload("One or more numbered weight shards are missing.");
}

std::vector<fs::path> indexedWeightFiles(const fs::path& root, std::uint64_t maximumWeightBytes) {
    Json index = readJSON(asset("model.safetensors.index.json", root), kSmallJSONCap);
    auto map = index.find("weight_map");
    // A weight_map takes tensor names to file names. Checking here that each value is text lets
    // the later loops read them as strings without further tests.
    if (map == index.end() || !map->is_object() || map->empty() ||
        std::any_of(map->items().begin(), map->items().end(),
                    [](const auto& item) { return item.key().empty() || !item.value().is_string(); }))
        throw Error::invalidAsset("The safetensors index has no valid weight_map.");

    // Many tensors share a shard; the set keeps each file name once, in sorted order.
    std::set<std::string> names;
    for (const auto& value : *map) names.insert(value.get<std::string>());
    if (!std::all_of(names.begin(), names.end(), [](const std::string& n) { return endsWith(n, ".safetensors"); }))
        throw Error::invalidAsset("The index must reference safetensors weights.");

    std::vector<fs::path> files;
    // Remembers the real path behind each name, so index entries can be matched to a file even
    // when their name is a link.
    std::map<std::string, fs::path> resolvedByName;
    for (const auto& name : names) {
        files.push_back(asset(name, root));
        resolvedByName.emplace(name, files.back());
    }

    // The root "/" already ends in a slash; adding another would match no path.
    const std::string rootPrefix = root.native() == "/" ? "/" : root.native() + "/";
    // Collects tensor names over all shards. Two index names that lead to the same file are
    // refused as well, because its tensors turn up a second time.
    std::unordered_set<std::string> seen;
    for (const auto& file : files) {
        std::set<std::string> tensors = validateSafetensors(file, maximumWeightBytes);
        std::string relative = file.native().rfind(rootPrefix, 0) == 0 ? file.native().substr(rootPrefix.size())
                                                                       : file.native();
        // Each index entry that points to this file, by its relative name or through a link, must
        // be found in the file's own header.
        for (const auto& [tensor, value] : map->items()) {
            // The lookup below cannot fail, since every file name in the map was entered in
            // resolvedByName above.
            const auto& fileName = value.template get_ref<const std::string&>();
            if ((fileName == relative || resolvedByName.at(fileName) == file) && !tensors.count(tensor))
                throw Error::invalidAsset(lastPathComponent(file) + " is missing indexed tensors.");
        }
        for (const auto& tensor : tensors)
            if (!seen.insert(tensor).second) throw Error::invalidAsset("A tensor occurs in more than one weight shard.");
    }
    return files;
}

std::vector<fs::path> unindexedWeightFiles(const fs::path& root, const std::vector<std::string>& listing,
                                           std::uint64_t maximumWeightBytes) {
    std::vector<std::string> candidates;
    std::copy_if(listing.begin(), listing.end(), std::back_inserter(candidates),
                 [](const std::string& n) { return endsWith(n, ".safetensors"); });
    // Directory listings come in no fixed order; sorting makes the returned file order and the
    // first reported error repeatable.
    std::sort(candidates.begin(), candidates.end());
    if (candidates.empty()) throw Error::missingAsset("model.safetensors or a complete safetensors shard set");
    // The names are checked before any shard is opened, so an incomplete set is reported without
    // reading headers.
    validateUnindexedShardNames(candidates);

    std::vector<fs::path> files;
    for (const auto& name : candidates) files.push_back(asset(name, root));
    // A tensor name may occur in one shard only, as in the indexed case.
    std::unordered_set<std::string> seen;
    for (const auto& file : files) {
        for (const auto& tensor : validateSafetensors(file, maximumWeightBytes))
            if (!seen.insert(tensor).second) throw Error::invalidAsset("A tensor occurs in more than one weight shard.");
    }
    return files;
}

std::uint64_t totalWeightBytes(const std::vector<fs::path>& files, const ModelValidationLimits& limits) {
    std::uint64_t total = 0;
    for (const auto& file : files) {
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0 || info.st_size < 0)
            throw Error::invalidAsset("Cannot read size of " + lastPathComponent(file) + ".");
        auto size = static_cast<std::uint64_t>(info.st_size);
        // Subtracting avoids an overflow that adding could cause; total never exceeds the maximum,
        // so the difference cannot wrap. With a maximum of 10 and a total of 7, a size of 4 is
        // above the remaining 3. UINT64_MAX is reported because the full sum is not computed.
        if (size > limits.maximumWeightBytes || size > limits.maximumWeightBytes - total)
            throw Error::tooLarge("Qwen weights", limits.maximumWeightBytes, UINT64_MAX);
        total += size;
    }
    // The minimum applies to the sum, so single shards may be smaller.
    if (total < limits.minimumQwenWeightBytes)
        throw Error::tooSmall("Qwen weights", limits.minimumQwenWeightBytes, total);
    return total;
}

// Size is the number of bytes one element takes.
struct ElementType {
    std::string_view name;
    std::uint64_t size;
};

constexpr ElementType kElementTypes[] = {
    {"BOOL", 1}, {"U8", 1}, {"I8", 1},  {"I16", 2}, {"U16", 2}, {"F16", 2},     {"BF16", 2},    {"I32", 4},
    {"U32", 4},  {"F32", 4}, {"I64", 8}, {"U64", 8}, {"F64", 8}, {"F8_E4M3", 1}, {"F8_E5M2", 1}, {"F8_E4M3FN", 1},
};

// An unknown type name gives nothing, which the header check treats as invalid tensor data.
std::optional<std::uint64_t> elementSize(std::string_view dtype) {
    for (const auto& type : kElementTypes)
        if (type.name == dtype) return type.size;
    return std::nullopt;
}

} // namespace

// MARK: - Shared rules

std::optional<fs::path> resolvedPath(const fs::path& path) {
    // A relative path is taken from the current directory of the process.
    fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
    absolute = absolute.lexically_normal();
    // Components still to be walked. Link targets are put in front of them, so links inside links
    // are followed in the same loop.
    std::deque<std::string> pending;
    for (const auto& part : absolute.relative_path()) pending.push_back(part.native());

    fs::path result = "/";
    bool existing = true; // once a component is missing the rest is taken as written
    int hops = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        // These come from link targets, since the path itself was normalised above. The parent of
        // "/" is "/", so the walk cannot climb above the root.
        if (part == "..") {
            result = result.parent_path();
            continue;
        }
        fs::path next = result / part;
        struct stat info {};
        // lstat looks at the link itself, where stat would already follow it. A missing component
        // is no error, so a path that does not exist yet still gets a result.
        if (!existing || ::lstat(next.c_str(), &info) != 0) {
            existing = false;
            result = std::move(next);
            continue;
        }
        if (!S_ISLNK(info.st_mode)) {
            result = std::move(next);
            continue;
        }
        // The count covers the whole path, not a single component.
        if (++hops > kMaximumLinkHops) return std::nullopt;
        // Some file systems report a size of 0 for links, so 255 is used then. The extra byte
        // makes it possible to see whether the target fitted.
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        ssize_t length;
        // readlink cuts a long target silently. A completely filled buffer may be such a cut, so
        // it is doubled and read again.
        while ((length = ::readlink(next.c_str(), target.data(), target.size())) >= 0 &&
               static_cast<std::size_t>(length) == target.size())
            target.resize(target.size() * 2);
        if (length < 0) return std::nullopt;
        target.resize(static_cast<std::size_t>(length));
        fs::path link(target);
        std::deque<std::string> linkParts;
        for (const auto& p : link.relative_path()) linkParts.push_back(p.native());
        // For /a/link/x with link pointing to b/c, the queue becomes b, c, x and the result
        // /a/b/c/x.
        pending.insert(pending.begin(), linkParts.begin(), linkParts.end());
        // An absolute target starts again at the root. A relative one goes on from the folder that
        // holds the link, because result has not been moved to the link.
        if (link.is_absolute()) result = "/";
    }
    return result;
}

// Compares text only, so both paths must already be resolved; otherwise a link or ".." could lead
// elsewhere.
bool isInside(const fs::path& url, const fs::path& root) {
    const std::string& path = url.native();
    const std::string& base = root.native();
    if (path == base) return true;
    // The slash keeps "/models2/a" from counting as inside "/models".
    std::string prefix = !base.empty() && base.back() == '/' ? base : base + "/";
    return path.rfind(prefix, 0) == 0;
}

// Refuses names with the endings of unfinished downloads, without regard to case: "Model.PART" is
// caught. Only the end counts, so "a.part.bin" passes. The error carries the name as written.
void rejectIncompleteName(std::string_view name) {
    std::string lowered(name);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view ending : {".partial", ".part", ".incomplete", ".download", ".crdownload", ".tmp"})
        if (endsWith(lowered, ending)) throw Error::incompleteDownload(std::string(name));
}

// stat follows links, so this is the size of the target.
std::uint64_t fileSize(const fs::path& url) {
    struct stat info {};
    if (url.empty() || ::stat(url.c_str(), &info) != 0 || info.st_size < 0)
        throw Error::invalidAsset("Cannot read size of " + lastPathComponent(url) + ".");
    return static_cast<std::uint64_t>(info.st_size);
}

// Returns at most byteCount bytes and fewer when the file ends early, so callers must check the
// length. The full count is reserved at once, so it has to be bounded beforehand.
std::string readPrefix(const fs::path& url, std::size_t byteCount) {
    // O_NONBLOCK: a file swapped for a FIFO after the checks must not hang us.
    FileDescriptor file{::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) throwErrno("cannot open model file", url);
    std::string bytes(byteCount, '\0');
    std::size_t filled = 0;
    // A single read may deliver less than was asked for, so reading goes on until the count or the
    // end of the file is reached.
    while (filled < byteCount) {
        ssize_t n = ::read(file.fd, bytes.data() + filled, byteCount - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("cannot read model file", url);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

// Bytes 01 02 give 0x0201, which is 513. Bytes beyond the end count as zero, so callers check the
// length first. Going through unsigned char keeps bytes from 0x80 up from being sign-extended over
// the higher ones.
std::uint64_t littleEndianInteger(std::string_view bytes, std::size_t offset, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count && i < 8 && offset + i < bytes.size(); ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    return value;
}

fs::path asset(std::string_view name, const fs::path& root) {
    const std::string text(name);
    // Joining an absolute name to the root would discard the root, so a leading slash is refused.
    if (text.empty() || text.front() == '/' || text.find('\\') != std::string::npos) throw Error::unsafePath(text);
    std::size_t start = 0;
    while (true) {
        std::size_t slash = text.find('/', start);
        std::string_view piece = std::string_view(text).substr(start, slash == std::string::npos ? slash : slash - start);
        // An empty piece comes from "a//b" or a trailing slash; ".." is refused even where it
        // would stay inside the root.
        if (piece.empty() || piece == "..") throw Error::unsafePath(text);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // System calls stop at a NUL, so the rest of the name would be ignored when opening.
    if (text.find('\0') != std::string::npos) throw Error::unsafePath(text);
    // The text checks cannot see links; only the resolved path shows whether one leads out of the
    // root.
    auto candidate = resolvedPath(root / text);
    if (!candidate || !isInside(*candidate, root)) throw Error::unsafePath(text);

    struct stat info {};
    // A folder of that name counts as missing, just like no entry at all.
    if (::stat(candidate->c_str(), &info) != 0 || S_ISDIR(info.st_mode)) throw Error::missingAsset(text);
    // Excludes pipes, sockets and devices, whose size and contents do not behave like a file's.
    if (!S_ISREG(info.st_mode)) throw Error::invalidAsset(text + " is not a regular file.");
    return *candidate;
}

// MARK: - Safetensors

std::set<std::string> validateSafetensorsHeader(std::string_view prefix, std::uint64_t fileSize,
                                                const std::string& name) {
    if (prefix.size() < 8) throw Error::invalidAsset(name + " has no safetensors header.");
    // A safetensors file starts with an 8-byte little-endian header length, followed by the JSON
    // header and then the tensor data.
    const std::uint64_t headerLength = littleEndianInteger(prefix, 0, 8);
    // The cap is tested before 8 is added, so the sum cannot overflow. At least one byte of data
    // must follow the header.
    if (headerLength < 3 || headerLength > kMaximumHeaderBytes || fileSize <= 8 + headerLength)
        throw Error::invalidAsset(name + " has an invalid or truncated safetensors header.");
    // fileSize describes the whole file while prefix may hold less; the complete header must be in
    // it before it is parsed.
    if (prefix.size() < 8 + headerLength) throw Error::invalidAsset(name + " has malformed safetensors metadata.");
    auto header = parseDocument(prefix.substr(8, static_cast<std::size_t>(headerLength)));
    if (!header || !header->is_object()) throw Error::invalidAsset(name + " has malformed safetensors metadata.");

    const std::uint64_t dataLength = fileSize - 8 - headerLength;
    const std::string invalidData = name + " has invalid or truncated tensor data.";
    std::set<std::string> tensors;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& [key, entry] : header->items()) {
        // A reserved entry for free-form text, not a tensor.
        if (key == "__metadata__") continue;
        if (key.empty() || !entry.is_object()) throw Error::invalidAsset(invalidData);
        auto dtype = entry.find("dtype");
        auto shape = entry.find("shape");
        auto offsets = entry.find("data_offsets");
        if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
            !std::all_of(shape->begin(), shape->end(), isNumberLike) || offsets == entry.end() ||
            !offsets->is_array() || offsets->size() != 2 || !std::all_of(offsets->begin(), offsets->end(), isNumberLike))
            throw Error::invalidAsset(invalidData);
        auto typeSize = elementSize(dtype->get_ref<const std::string&>());
        auto begin = unsignedInteger((*offsets)[0]);
        auto end = unsignedInteger((*offsets)[1]);
        // Offsets count from the start of the data, not of the file, so the end is compared with
        // dataLength.
        if (!typeSize || !begin || !end || *end < *begin || *end > dataLength) throw Error::invalidAsset(invalidData);

        std::vector<std::uint64_t> dimensions;
        for (const auto& dimension : *shape) {
            auto value = unsignedInteger(dimension);
            if (!value) throw Error::invalidAsset(name + " has an invalid tensor shape.");
            dimensions.push_back(*value);
        }
        std::uint64_t elements = 1;
        // An empty shape leaves elements at 1, which is a scalar. The overflow test keeps huge
        // dimensions from wrapping round to a small, plausible product.
        for (auto dimension : dimensions)
            if (__builtin_mul_overflow(elements, dimension, &elements))
                throw Error::invalidAsset(name + " has an oversized tensor shape.");
        std::uint64_t bytes;
        // F32 with shape [2, 3] has 6 elements of 4 bytes, so its offsets must span exactly 24
        // bytes.
        if (__builtin_mul_overflow(elements, *typeSize, &bytes) || bytes != *end - *begin)
            throw Error::invalidAsset(name + " tensor size does not match its shape.");

        tensors.insert(key);
        // A tensor with a dimension of 0 covers no bytes; it stays in the name set but takes no
        // part in the layout check below.
        if (*begin < *end) ranges.emplace_back(*begin, *end);
    }
    if (tensors.empty()) throw Error::invalidAsset(name + " contains no tensors.");

    // JSON order says nothing about the position in the file, so the ranges are sorted by start
    // before they are compared.
    std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::uint64_t cursor = 0;
    for (const auto& [begin, end] : ranges) {
        // Each range must start where the last one ended. After 0 to 24, a start of 20 is an
        // overlap and a start of 28 a gap.
        if (begin != cursor) throw Error::invalidAsset(name + " has overlapping or missing tensor data.");
        cursor = end;
    }
    // Bytes after the last tensor are refused, so the ranges cover the data exactly.
    if (cursor != dataLength) throw Error::invalidAsset(name + " contains unmatched tensor data.");
    return tensors;
}

// Reads the 8-byte length, then the header it announces, and leaves the rules on its contents to
// validateSafetensorsHeader. The tensor data itself is not read.
std::set<std::string> validateSafetensors(const fs::path& url, std::uint64_t maximumBytes) {
    const std::string name = lastPathComponent(url);
    const std::uint64_t size = fileSize(url);
    if (size > maximumBytes) throw Error::tooLarge(name, maximumBytes, size);
    std::string lengthBytes = readPrefix(url, 8);
    if (lengthBytes.size() < 8) throw Error::invalidAsset(name + " has no safetensors header.");
    const std::uint64_t headerLength = littleEndianInteger(lengthBytes, 0, 8);
    // The length comes from the file, so it is tested before that many bytes are reserved and
    // read.
    if (headerLength < 3 || headerLength > kMaximumHeaderBytes || size <= 8 + headerLength)
        throw Error::invalidAsset(name + " has an invalid or truncated safetensors header.");
    // Starts again at the beginning, because the header check expects the length bytes in front of
    // the JSON. If the file has shrunk meanwhile, that check finds the prefix too short.
    std::string prefix = readPrefix(url, static_cast<std::size_t>(8 + headerLength));
    return validateSafetensorsHeader(prefix, size, name);
}

// MARK: - Entry points

ModelValidationResult validateWhisper(const fs::path& file, const ModelValidationLimits& limits) {
    auto local = localPath(file);
    if (!local) throw Error::invalidLocation("Choose a local GGML file.");
    // Taken before links are resolved, so that asset looks up the entry the caller chose.
    const std::string chosenName = lastPathComponent(*local);
    fs::path parent = local->lexically_normal();
    {
        // Drop trailing slashes so that the parent of "dir/" is the folder holding dir.
        std::string text = parent.native();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        parent = fs::path(text).parent_path();
    }
    // A bare file name has no parent and means the current directory. Only the folder is resolved
    // here; asset then resolves the file and refuses a link that leaves this folder.
    auto folder = resolvedPath(parent.empty() ? fs::path(".") : parent);
    if (!folder) throw Error::unsafePath(chosenName);
    const fs::path resolved = asset(chosenName, *folder);
    // The name of the link's target, so a link called "model.bin" that points to "model.bin.part"
    // is refused too.
    const std::string name = lastPathComponent(resolved);
    rejectIncompleteName(name);

    const std::uint64_t size = fileSize(resolved);
    if (size < limits.minimumWhisperBytes) throw Error::tooSmall(name, limits.minimumWhisperBytes, size);
    if (size > limits.maximumWeightBytes) throw Error::tooLarge(name, limits.maximumWeightBytes, size);

    const std::string header = readPrefix(resolved, 48);
    // The number is read little-endian, so the file must begin with the bytes 6C 6D 67 67. The 48
    // bytes are these 4 plus 11 fields of 4 bytes.
    if (header.size() < 48 || littleEndianInteger(header, 0, 4) != 0x67676D6C)
        throw Error::invalidAsset("Whisper weights do not have the GGML header.");

    // Both ends are allowed values.
    struct Range {
        std::uint64_t low, high;
    };
    // vocabulary, audio ctx/state/heads/layers, text ctx/state/heads/layers, mels, weight type
    constexpr Range ranges[11] = {{1000, 200000}, {1, 100000}, {1, 16384}, {1, 256}, {1, 256},    {1, 100000},
                                  {1, 16384},     {1, 256},    {1, 256},   {1, 512}, {0, 99999}};
    std::uint64_t values[11];
    for (int i = 0; i < 11; ++i) {
        // Field 0 starts at byte 4 and field 10 at byte 44, which ends exactly at 48.
        values[i] = littleEndianInteger(header, 4 + 4 * static_cast<std::size_t>(i), 4);
        if (values[i] < ranges[i].low || values[i] > ranges[i].high)
            throw Error::invalidAsset("The GGML model dimensions are invalid.");
    }
    // The state size must divide evenly among the attention heads: 384 with 6 heads works, 384
    // with 7 does not. The ranges above make the head counts at least 1, so there is no division
    // by zero.
    if (values[2] % values[3] != 0 || values[6] % values[7] != 0)
        throw Error::invalidAsset("The GGML model dimensions are invalid.");

    // A Whisper model is one file, so it serves as both the location and the only weight file.
    return ModelValidationResult{resolved, ModelFormat::whisperGGML, {resolved}, size};
}

ModelValidationResult validateQwen(const fs::path& directory, const ModelValidationLimits& limits) {
    auto local = localPath(directory);
    if (!local) throw Error::invalidLocation("Choose a local directory.");
    auto root = resolvedPath(*local);
    struct stat info {};
    // Resolving accepts missing paths, so existence and kind are tested separately.
    if (!root || ::stat(root->c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw Error::invalidLocation("The Qwen directory does not exist.");

    // Runs before any model file is opened, so stray links and unfinished downloads are reported
    // ahead of problems in the contents.
    scanForUnsafeOrIncompleteAssets(*root);
    validateConfiguration(*root);
    // readJSON has already made sure of an object; empty means "{}".
    if (readJSON(asset("tokenizer_config.json", *root), kSmallJSONCap).empty())
        throw Error::invalidAsset("tokenizer_config.json is empty.");
    validateTokenizer(*root);

    std::vector<std::string> listing;
    // Lists the top level only, so weights in subfolders are found through an index and not by
    // their names.
    for (const auto& entry : fs::directory_iterator(*root)) listing.push_back(lastPathComponent(entry.path()));

    // When an index exists it alone decides which weight files belong to the model, and the shard
    // numbering rules are not applied.
    const bool indexed = std::find(listing.begin(), listing.end(), "model.safetensors.index.json") != listing.end();
    std::vector<fs::path> files = indexed ? indexedWeightFiles(*root, limits.maximumWeightBytes)
                                          : unindexedWeightFiles(*root, listing, limits.maximumWeightBytes);
    // Each shard was held to the maximum on its own; here the same limit applies to their sum.
    const std::uint64_t total = totalWeightBytes(files, limits);
    return ModelValidationResult{*root, ModelFormat::qwenSafetensors, std::move(files), total};
}

} // namespace ModelValidator
} // namespace VoiceCore
