/*
 * Judges application folders on this machine: whether one is a real, self-contained copy of this
 * program, who signed it and whether it is newer. validate() joins the steps, from the tree check
 * through the signing tool's checks to identity(). newestCandidate() filters a folder's contents
 * by their information files, which is cheap, and runs validate() only on the newer ones. The
 * signature work happens in a separate program started by run(), whose text output is searched
 * line by line. Errors pass to the caller, except in currentIdentity() and newestCandidate(),
 * which fall back to a fixed text or to the next choice.
 */
#include "Hushwright/Update/LocalAppUpdate.h"
#include "Hushwright/Update/FileDigest.h"
#include "Hushwright/Update/UpdateFiles.h"

#include "Platform/Sha256.h"
#include "VoiceCore/AppVersionOrder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Hushwright::LocalAppUpdate {

namespace {

const char* const notRealApp = "シンボリックリンクではない実体のアプリフォルダを選んでください。";
const char* const unreadableApp = "アプリの内容を読み取れません。";
const char* const linkLeaves = "アプリ外を参照するリンクがあるため更新できません。";
const char* const foreignApp = "Hushwright と同じ識別子・実行ファイルを持つアプリフォルダを選んでください。";
const char* const noSignatureHash = "署名の識別情報を取得できません。";
const char* const noRequirement = "現在のアプリの署名を確認できないため、更新できません。";
const char* const unusableRequirement =
    "現在のアプリの署名が更新の確認に使えない形式です。ファイルマネージャーで手動更新してください。";

std::string lower(std::string text) {
    // The cast matters: tolower() is undefined for negative values, which bytes above 127 can be
    // as plain char.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

// The information file as an object; read and parse errors are thrown.
nlohmann::json readInfo(const fs::path& bundle) {
    std::string text = UpdateFiles::readFile(bundle / infoFile, UpdateFiles::largestInfoFile);
    return nlohmann::json::parse(text); // nlohmann::json::parse_error passes through
}

// A missing key and a value that is no string both give nothing. Compared with a string that is
// unequal, so callers need no separate test for absence.
std::optional<std::string> stringValue(const nlohmann::json& info, const char* key) {
    auto it = info.find(key);
    if (it == info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Where a link finally points, following chains even when they dangle.
std::optional<fs::path> linkDestination(fs::path link) {
    // The limit ends a cycle of links, which then counts as having no destination.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        fs::path target = fs::read_symlink(link, ec);
        if (ec) return std::nullopt;
        // A relative target counts from the link's own folder. weakly_canonical() resolves the
        // part that exists and tidies the rest, so a missing target still gets a path to judge.
        fs::path next = fs::weakly_canonical(target.is_absolute() ? target : link.parent_path() / target, ec);
        if (ec) return std::nullopt;
        // If the result is still a link, it dangles, and the next round reads its target.
        if (!fs::is_symlink(fs::symlink_status(next, ec))) return next;
        link = next;
    }
    return std::nullopt;
}

// root must already be free of links, because link destinations are compared with it as text;
// checkTree() makes sure of that. Links are judged but not entered, so the walk cannot run in
// circles.
void walkTree(const fs::path& root, const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw Failure(unreadableApp);
    for (const auto& entry : it) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0)
            throw fs::filesystem_error("cannot read", entry.path(), std::error_code(errno, std::generic_category()));
        if (S_ISLNK(st.st_mode)) {
            auto target = linkDestination(entry.path());
            // The added "/" keeps /x/H.app2/f from passing as inside /x/H.app. It also refuses a
            // link to the root itself.
            if (!target || !UpdateFiles::startsWith(target->string(), root.string() + "/")) throw Failure(linkLeaves);
        } else if (S_ISDIR(st.st_mode)) {
            walkTree(root, entry.path());
        }
    }
}

} // namespace

void checkTree(const fs::path& bundle) {
    fs::path root = UpdateFiles::standardized(bundle);
    // The ending is lowered before comparison here, unlike in newestCandidate().
    if (lower(UpdateFiles::pathExtension(root)) != "app") throw Failure(notRealApp);
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0)
        throw fs::filesystem_error("cannot read", root, std::error_code(errno, std::generic_category()));
    auto real = UpdateFiles::resolved(root);
    // A resolved path that differs means a link somewhere along the way, in the folder itself or
    // in a parent.
    if (!real || *real != root || !S_ISDIR(st.st_mode)) throw Failure(notRealApp);
    walkTree(root, root);
}

Identity identity(const fs::path& bundle) {
    nlohmann::json info = readInfo(bundle);
    if (!info.is_object() || stringValue(info, "CFBundleIdentifier") != std::string(bundleIdentifier) ||
        stringValue(info, "CFBundleExecutable") != std::string(executableName))
        throw Failure(foreignApp);

    Identity id;
    id.executableSHA256 = UpdateFiles::sha256OfFile(bundle / executablePath);

    std::string output = run(signatureTool().string(), {"--display", "--verbose=4", bundle.string()});
    for (const auto& line : lines(output)) {
        if (UpdateFiles::startsWith(line, "CDHash=")) {
            // 7 is the length of "CDHash=". The first such line wins.
            id.signatureHash = line.substr(7);
            break;
        }
    }
    if (id.signatureHash.empty()) throw Failure(noSignatureHash);
    // A missing version or build is tolerated and shown as unknownText, whereas a missing
    // signature hash is an error.
    id.version = stringValue(info, "CFBundleShortVersionString").value_or(std::string(unknownText));
    id.build = stringValue(info, "CFBundleVersion").value_or(std::string(unknownText));
    return id;
}

std::string designatedRequirement(const fs::path& bundle) {
    std::string output = run(signatureTool().string(), {"-d", "-r-", bundle.string()});
    for (const auto& line : lines(output)) {
        if (!UpdateFiles::startsWith(line, "designated => ")) continue;
        // 14 is the length of "designated => ".
        std::string requirement = line.substr(14);
        // The requirement is later used to recognise the same signer, so it must name a
        // certificate as well as our identifier. The identifier alone would accept any signer.
        if (requirement.find("certificate") == std::string::npos ||
            requirement.find(bundleIdentifier) == std::string::npos)
            throw Failure(unusableRequirement);
        return requirement;
    }
    throw Failure(noRequirement);
}

Identity validate(const fs::path& bundle, const std::optional<std::string>& pinnedTo) {
    // Comes first, so that the later steps work on a tree whose links stay inside it.
    checkTree(bundle);
    // Without pinnedTo only the identifier is demanded and the signer is left open.
    std::string requirement = pinnedTo ? *pinnedTo : "identifier \"" + std::string(bundleIdentifier) + "\"";
    // The output is dropped, so a failed check stops validate() only through an exception from
    // run().
    run(signatureTool().string(),
        {"--verify", "--deep", "--strict", "--all-architectures", "-R", "=" + requirement, bundle.string()});
    run(signatureTool().string(),
        {"--verify-arch", (bundle / executablePath).string(), std::string(requiredArchitecture)});
    return identity(bundle);
}

std::string currentIdentity() {
    try {
        // Without a running bundle, or on any exception, the fixed text below is returned.
        if (auto bundle = runningBundle()) return summary(identity(*bundle));
    } catch (...) {
    }
    return "開発実行（アプリフォルダの識別情報なし）";
}

std::optional<Candidate> newestCandidate(const fs::path& folder, std::string_view currentVersion,
                                         std::string_view currentBuild, const std::string& signer) {
    std::vector<Candidate> newer;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened counts as holding no candidate.
    if (ec) return std::nullopt;
    auto running = runningBundle();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error midway ends the scan but keeps the candidates found so far.
        if (ec) break;
        const fs::path entry = it->path();
        const std::string name = entry.filename().string();
        if (name.empty() || name[0] == '.') continue;
        if (UpdateFiles::pathExtension(entry) != "app") continue;
        if (running && UpdateFiles::standardized(entry) == UpdateFiles::standardized(*running)) continue;
        nlohmann::json info;
        try {
            info = readInfo(entry);
        } catch (...) {
            // An unreadable information file rules out this one folder, not the scan.
            continue;
        }
        if (!info.is_object() || info.empty()) continue;
        if (stringValue(info, "CFBundleIdentifier") != std::string(bundleIdentifier)) continue;
        auto version = stringValue(info, "CFBundleShortVersionString");
        auto build = stringValue(info, "CFBundleVersion");
        // Both values are needed for the ordering, so unknownText is no substitute here.
        if (!version || !build) continue;
        if (!VoiceCore::AppVersionOrder::isNewer(*version, *build, currentVersion, currentBuild)) continue;
        newer.push_back(Candidate{UpdateFiles::fileURL(entry), *version, *build, std::nullopt});
    }
    // Newest first; the first one signed by the running copy's signer is offered. Anyone
    // who can write to the folder can put a copy with our identifier there.
    std::stable_sort(newer.begin(), newer.end(), [](const Candidate& a, const Candidate& b) {
        return VoiceCore::AppVersionOrder::isNewer(a.version, a.build, b.version, b.build);
    });
    // A failed candidate does not hide an older one. If 1.2 is running and the folder holds 1.4
    // from another signer and 1.3 from ours, 1.4 throws in validate() and 1.3 is returned.
    for (const auto& candidate : newer) {
        try {
            validate(*UpdateFiles::fromFileURL(candidate.url), signer);
            return candidate;
        } catch (...) {
        }
    }
    return std::nullopt;
}

} // namespace Hushwright::LocalAppUpdate
