/*
 * Prepares what is sent to cloud speech recognition services and reads what they answer, without
 * doing any network transfer itself. A typed base URL is validated into parts, which are later
 * joined again with an extra path component. Float samples become 16-bit PCM, bare or inside a WAV
 * file. For Soniox, a JSON start request is built and the replies are fed one by one, in order, to
 * SonioxAssembler, which keeps the growing transcript; an OpenAI-style reply is read whole by
 * openAIText. Refused endpoints and errors reported by a provider are thrown as CloudError, whose
 * text is Japanese and meant for display.
 */
#include "VoiceCore/CloudRecognition.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <climits>
#include <cstring>
#include <ostream>
#include <unordered_set>

#include "VoiceCore/Json.h"
#include "VoiceCore/TextTrimming.h"

namespace VoiceCore {

// --- CloudProvider -------------------------------------------------------------

EngineID engine(CloudProvider provider) {
    // Here and in the functions below, whatever is not Soniox gets the OpenAI-compatible values,
    // so a provider added to the enum would take them without a compiler warning.
    return provider == CloudProvider::soniox ? EngineID::soniox : EngineID::openAICompatible;
}

std::string_view displayName(CloudProvider provider) {
    return provider == CloudProvider::soniox ? "Soniox" : "OpenAI 互換 API";
}

std::string_view defaultModel(CloudProvider provider) {
    return provider == CloudProvider::soniox ? "stt-rt-v5" : "gpt-4o-transcribe";
}

std::string_view defaultBaseURL(CloudProvider provider) {
    return provider == CloudProvider::soniox ? CloudRecognition::sonioxEndpoint : "https://api.openai.com/v1";
}

std::string_view keyHelpURL(CloudProvider provider) {
    return provider == CloudProvider::soniox ? "https://console.soniox.com/" : "https://platform.openai.com/api-keys";
}

bool streamsWhileRecording(CloudProvider provider) { return provider == CloudProvider::soniox; }

// --- CloudError ------------------------------------------------------------------

namespace {

std::string describe(CloudError::Kind kind, long status, const std::string& message) {
    using Kind = CloudError::Kind;
    // Only the http kind uses status and message; the other kinds return fixed text, and their
    // factories pass status 0.
    switch (kind) {
    case Kind::missingKey: return "APIキーが設定されていません。設定の「モデル」で入力してください";
    case Kind::invalidEndpoint: return "APIのURLが正しくありません（https:// で始まる必要があります）";
    case Kind::malformedResponse: return "APIの応答を読み取れませんでした";
    case Kind::timedOut: return "APIから応答がありません。通信状況を確認して再試行してください";
    case Kind::http: break;
    }
    std::string base;
    switch (status) {
    case 401: base = "APIキーが正しくありません"; break;
    case 402: base = "APIの残高・利用上限に達しています"; break;
    case 403: base = "このAPIキーでは利用できません"; break;
    case 413: base = "録音が長すぎます"; break;
    case 429: base = "APIが混み合っているか、利用回数の上限です。少し待って再試行してください"; break;
    default:
        // Any other 5xx status, 503 for instance, suggests a retry; the rest, such as 404, get the
        // general wording.
        base = status >= 500 && status <= 599 ? "APIのサーバーで問題が起きています。再試行してください"
                                              : "APIでエラーが起きました";
    }
    base += "（" + std::to_string(status) + "）";
    if (!message.empty()) base += ": " + message;
    return base;
}

} // namespace

// The base class is initialised before the members, so describe reads the message before it is
// moved into message_.
CloudError::CloudError(Kind kind, long status, std::string message)
    : std::runtime_error(describe(kind, status, message)), kind_(kind), status_(status), message_(std::move(message)) {}

CloudError CloudError::http(long status, std::string message) { return {Kind::http, status, std::move(message)}; }
CloudError CloudError::missingKey() { return {Kind::missingKey, 0, {}}; }
CloudError CloudError::invalidEndpoint() { return {Kind::invalidEndpoint, 0, {}}; }
CloudError CloudError::malformedResponse() { return {Kind::malformedResponse, 0, {}}; }
CloudError CloudError::timedOut() { return {Kind::timedOut, 0, {}}; }

std::ostream& operator<<(std::ostream& out, const CloudError& error) { return out << error.what(); }

namespace CloudRecognition {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}
// strchr also finds the terminating zero of its list, so without the second test a NUL byte would
// pass as a delimiter.
bool isSubDelimiter(char c) { return std::strchr("!$&'()*+,;=", c) != nullptr && c != '\0'; }

// Every character is allowed by RFC 3986 in its part and every "%" starts an escape.
bool isWellFormed(std::string_view part, std::string_view extra) {
    for (std::size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        if (c == '%') {
            // Both hex digits must lie inside the part: "%41" passes, "%4" at the end does not.
            if (i + 2 >= part.size()) return false;
            if (!isHex(part[i + 1]) || !isHex(part[i + 2])) return false;
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelimiter(c) && extra.find(c) == std::string_view::npos) {
            // Bytes outside ASCII end up here as well, so such characters have to arrive
            // percent-encoded.
            return false;
        }
    }
    return true;
}

bool isValidHost(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        // Brackets hold an IPv6 address and nothing else (no zone, no future formats).
        const std::string inner(host.substr(1, host.size() - 2));
        in6_addr address{};
        // inet_pton needs a NUL-terminated string, hence the copy, and returns 1 only when it
        // could parse the address.
        return ::inet_pton(AF_INET6, inner.c_str(), &address) == 1;
    }
    // No extra characters are allowed, so a colon is refused: an IPv6 address has to be written in
    // brackets.
    return isWellFormed(host, "");
}

} // namespace

std::string BaseURL::string() const {
    std::string out = scheme + "://" + authority + path;
    // The flag, not the content, decides whether "?" is written, so an empty query survives the
    // round trip; "#" works the same way.
    if (hasQuery) out += "?" + query;
    if (hasFragment) out += "#" + fragment;
    return out;
}

std::string BaseURL::appendingPathComponent(std::string_view component) const {
    BaseURL extended = *this;
    // The component extends the path, ahead of any query: path "/v1" with query "x=1" and
    // component "models" gives "/v1/models?x=1". The component goes in as it stands, without
    // escaping.
    if (extended.path.empty() || extended.path.back() != '/') extended.path += '/';
    extended.path += component;
    return extended.string();
}

BaseURL validatedBaseURL(std::string_view input) {
    // This string owns the characters that every view below points into, so it must live until the
    // parts have been assigned to the result.
    const std::string trimmedInput = TextTrimming::trimmed(input);
    std::string_view text = trimmedInput;
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);

    constexpr std::string_view prefix = "https://";
    if (text.substr(0, prefix.size()) != prefix) throw CloudError::invalidEndpoint();
    std::string_view rest = text.substr(prefix.size());

    BaseURL url;
    url.scheme = "https";
    std::size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    // substr would throw for a start of npos, which is what an address with nothing after the
    // authority gives.
    rest = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);

    std::string_view hostAndPort = authority;
    // Splitting at the last "@" leaves an earlier one in the user part, where only ":" is allowed
    // as an extra, so "a@b@host" is refused.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        if (!isWellFormed(authority.substr(0, at), ":")) throw CloudError::invalidEndpoint();
        hostAndPort = authority.substr(at + 1);
    }
    std::string_view host = hostAndPort;
    std::size_t portStart = hostAndPort.rfind(':');
    // A colon with a "]" after it belongs to an IPv6 address: "[::1]" has no port, while
    // "[::1]:8443" splits at its last colon.
    if (portStart != std::string_view::npos && hostAndPort.find(']', portStart) == std::string_view::npos) {
        host = hostAndPort.substr(0, portStart);
        std::string_view port = hostAndPort.substr(portStart + 1);
        // The length limit comes first and keeps stoul within range. An empty port, as in "host:",
        // is allowed; 65536 is not.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            (!port.empty() && std::stoul(std::string(port)) > 65535))
            throw CloudError::invalidEndpoint();
    }
    if (!isValidHost(host)) throw CloudError::invalidEndpoint();

    std::string_view path = rest, query, fragment;
    // The fragment has to be cut off before the query, because a "?" after "#" belongs to the
    // fragment: "/p#a?b" has the fragment "a?b" and no query.
    if (auto hash = path.find('#'); hash != std::string_view::npos) {
        fragment = path.substr(hash + 1);
        path = path.substr(0, hash);
        url.hasFragment = true;
    }
    if (auto question = path.find('?'); question != std::string_view::npos) {
        query = path.substr(question + 1);
        path = path.substr(0, question);
        url.hasQuery = true;
    }
    if (!isWellFormed(path, ":@/") || !isWellFormed(query, ":@/?") || !isWellFormed(fragment, ":@/?"))
        throw CloudError::invalidEndpoint();

    url.authority = authority;
    url.host = host;
    url.path = path;
    url.query = query;
    url.fragment = fragment;
    return url;
}

namespace {

inline void writeSample(char* out, float sample) {
    // The comparison is false for NaN, which therefore becomes 32767 and never reaches the integer
    // cast, where it would be undefined. Values below -1 are held at -32767, and the cast cuts
    // towards zero: 0.5 gives 16383.5, stored as 16383.
    float scaled = sample < 1.0f ? std::max(sample, -1.0f) * 32767.0f : 32767.0f;
    // Going through int16_t and then uint16_t yields the two's complement bits: -32767 becomes
    // 0x8001, written as 01 80.
    auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled));
    out[0] = static_cast<char>(value & 0xFF);
    out[1] = static_cast<char>(value >> 8);
}

inline void writeU32(char* out, std::uint32_t value) {
    // Shifting makes the bytes little-endian on any host: 16000 is 0x3E80 and is written as 80 3E
    // 00 00.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline void writeU16(char* out, std::uint16_t value) {
    out[0] = static_cast<char>(value & 0xFF);
    out[1] = static_cast<char>(value >> 8);
}

// The caller provides two bytes of room per sample; nothing is checked here.
void encodeSamples(char* out, std::span<const float> samples) {
    for (float sample : samples) {
        writeSample(out, sample);
        out += 2;
    }
}

} // namespace

std::string pcm16(std::span<const float> samples) {
    std::string bytes(samples.size() * 2, '\0');
    encodeSamples(bytes.data(), samples);
    return bytes;
}

std::string wav(std::span<const float> samples, int sampleRate) {
    const std::size_t dataBytes = samples.size() * 2;
    // Far outside any recording (120 s are 3,840,000 bytes); refused rather than written wrapped.
    if (sampleRate < 0) throw std::invalid_argument("WAV sample rate must not be negative");
    // The largest size written is 36 + dataBytes, so that sum, not just the data, must fit in 32
    // bits.
    if (dataBytes > UINT32_MAX - 36) throw std::invalid_argument("WAV data does not fit in 32-bit sizes");
    std::string file(44 + dataBytes, '\0');
    char* h = file.data();
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, so 44 header bytes count as 36. One second
    // at 16000 Hz has 32000 data bytes and gets 32036 here.
    writeU32(h + 4, static_cast<std::uint32_t>(36 + dataBytes));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    // The format chunk is 16 bytes long: format 1 (integer PCM), one channel, then the rates and
    // sample sizes.
    writeU32(h + 16, 16);
    writeU16(h + 20, 1);
    writeU16(h + 22, 1);
    writeU32(h + 24, static_cast<std::uint32_t>(sampleRate));
    // Bytes per second: one channel of two bytes per sample, so 16000 Hz gives 32000.
    writeU32(h + 28, static_cast<std::uint32_t>(sampleRate) * 2u);
    writeU16(h + 32, 2);
    writeU16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    writeU32(h + 40, static_cast<std::uint32_t>(dataBytes));
    encodeSamples(h + 44, samples);
    return file;
}

// A line break or double quote would end a quoted header parameter of a multipart body early. The
// value is only tested, not escaped.
bool isMultipartSafe(std::string_view value) { return value.find_first_of("\r\n\"") == std::string_view::npos; }

std::vector<std::string> cloudTerms(const std::vector<std::string>& terms) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (const auto& term : terms) {
        // The limit counts kept terms, so blanks and duplicates do not use it up.
        if (kept.size() == 100) break;
        std::string t = TextTrimming::trimmed(term);
        // Duplicates are compared exactly after trimming; the first occurrence keeps its place,
        // and spellings that differ in case both stay.
        if (t.empty() || !seen.insert(t).second) continue;
        kept.push_back(std::move(t));
    }
    return kept;
}

std::string sonioxStartRequest(std::string_view model, const RecognitionLanguagePreferences& languages,
                               const std::vector<std::string>& terms) {
    // Members in sorted key order.
    JsonValue request = JsonValue::object();
    // This is the byte layout pcm16 produces. The rate and channel count below are fixed, so the
    // audio sent must already be 16 kHz mono.
    request["audio_format"] = "pcm_s16le";
    // Without usable terms the context member is left out altogether.
    if (auto kept = cloudTerms(terms); !kept.empty()) {
        JsonValue context = JsonValue::object();
        context["terms"] = kept;
        request["context"] = std::move(context);
    }
    request["language_hints"] = languages.allowedWhisperCodes();
    request["model"] = std::string(model);
    request["num_channels"] = 1;
    request["sample_rate"] = 16000;
    return json::dump(request);
}

void SonioxAssembler::receive(std::string_view message) {
    // Text that is not JSON leaves with the parser's own exception; valid JSON other than an
    // object becomes malformedResponse.
    JsonValue value = json::parse(message);
    if (!value.is_object()) throw CloudError::malformedResponse();
    // An error is thrown before any member changes, so the transcript gathered so far survives it.
    if (auto code = value.find("error_code"); code != value.end() && code->is_number_integer()) {
        std::string errorMessage;
        if (auto m = value.find("error_message"); m != value.end() && m->is_string()) errorMessage = m->get<std::string>();
        // Clamped first, so a huge unsigned code cannot turn negative in the conversion to long.
        long status = code->is_number_unsigned() ? static_cast<long>(std::min<std::uint64_t>(code->get<std::uint64_t>(), LONG_MAX))
                                                 : static_cast<long>(code->get<std::int64_t>());
        throw CloudError::http(status, std::move(errorMessage));
    }

    std::string finalText, provisionalText;
    // One element that is not an object makes the whole list count as absent; the message then
    // adds no text and empties the provisional part.
    if (auto tokens = value.find("tokens"); tokens != value.end() && tokens->is_array() &&
                                            std::all_of(tokens->begin(), tokens->end(),
                                                        [](const JsonValue& t) { return t.is_object(); })) {
        for (const auto& token : *tokens) {
            auto t = token.find("text");
            const std::string piece = t != token.end() && t->is_string() ? t->get<std::string>() : std::string();
            // A token counts as final only with a literal true; a missing or non-boolean flag
            // makes it provisional.
            auto isFinal = token.find("is_final");
            (isFinal != token.end() && isFinal->is_boolean() && isFinal->get<bool>() ? finalText : provisionalText) +=
                piece;
        }
    }
    // Final text accumulates while provisional text is replaced by each message. After final "Hel"
    // with provisional "lo w", then final "lo" with provisional " world", text is "Hello" and
    // provisional is " world".
    text += finalText;
    provisional = std::move(provisionalText);
    if (auto f = value.find("finished"); f != value.end() && f->is_boolean() && f->get<bool>()) {
        finished = true;
        provisional.clear();
    }
}

namespace {

// A body that is not JSON, such as an HTML error page, gives nullopt, so the caller can still
// report the HTTP status.
std::optional<JsonValue> objectOf(std::string_view body) {
    try {
        JsonValue value = json::parse(body);
        if (value.is_object()) return value;
    } catch (const JsonDecodingError&) {
    }
    return std::nullopt;
}

// Reads {"error": {"message": "..."}}. Any other shape gives an empty string, and the error text
// then ends after the status.
std::string errorMessageOf(const std::optional<JsonValue>& object) {
    if (!object) return {};
    auto error = object->find("error");
    if (error == object->end() || !error->is_object()) return {};
    auto message = error->find("message");
    return message != error->end() && message->is_string() ? message->get<std::string>() : std::string();
}

} // namespace

std::string providerErrorMessage(std::string_view body) { return errorMessageOf(objectOf(body)); }

std::string openAIText(long status, std::string_view body) {
    auto object = objectOf(body);
    // The status is judged before the content, so a "text" member in a failed reply is never taken
    // for a transcript.
    if (status < 200 || status > 299) throw CloudError::http(status, errorMessageOf(object));
    if (object) {
        // An empty transcript is a valid result; only a missing or non-string "text" falls through
        // to malformedResponse.
        if (auto text = object->find("text"); text != object->end() && text->is_string()) return text->get<std::string>();
    }
    throw CloudError::malformedResponse();
}

} // namespace CloudRecognition
} // namespace VoiceCore
