/*
 * Runs the update's checks against prepared archives and a live manifest, and prints one JSON
 * object of results. run() works out which version to compare with, then hands the shared result
 * object to liveCheck(), goodSignerGroup(), otherSignerGroup() and tamperingGroup() in turn. Each
 * group catches standard exceptions and stores their text under one of its own keys, so such a
 * failure in one group does not stop the next. True or false is an outcome, while a string
 * beginning with error: means that another failure got in the way.
 */
#include "Hushwright/Update/UpdateSelfTest.h"

#include "Hushwright/Update/AppUpdateFetcher.h"
#include "Hushwright/Update/LocalAppUpdate.h"
#include "Hushwright/Update/UpdateFiles.h"

#include "VoiceCore/AppVersionOrder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <limits>

namespace fs = std::filesystem;

namespace Hushwright::UpdateSelfTest {

namespace {

using Result = nlohmann::json; // keys sorted when printed

std::string errorText(const std::exception& e) { return std::string("error: ") + e.what(); }

fs::path runningApp() {
    if (auto bundle = LocalAppUpdate::runningBundle()) return *bundle;
    throw LocalAppUpdate::Failure("現在のアプリの署名を確認できないため、更新できません。");
}

// Version and build of the running application's information file.
std::pair<std::string, std::string> runningVersion() {
    std::pair<std::string, std::string> out{std::string(LocalAppUpdate::unknownText),
                                            std::string(LocalAppUpdate::unknownText)};
    // Any failure leaves the placeholder text in place, so the self-test still runs outside a
    // bundle. Each field is taken on its own.
    try {
        auto info = nlohmann::json::parse(
            UpdateFiles::readFile(runningApp() / LocalAppUpdate::infoFile, UpdateFiles::largestInfoFile));
        if (auto v = info.find("CFBundleShortVersionString"); v != info.end() && v->is_string()) out.first = *v;
        if (auto b = info.find("CFBundleVersion"); b != info.end() && b->is_string()) out.second = *b;
    } catch (...) {
    }
    return out;
}

// A group's private folder, removed when the group ends.
struct GroupFolder {
    fs::path path = UpdateFiles::makePrivateFolder(UpdateFiles::temporaryFolder(), "pamuli-selftest-");
    ~GroupFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

AppUpdateFetcher::Manifest readManifest(const fs::path& file) {
    return AppUpdateFetcher::decodeManifest(UpdateFiles::readFile(file, UpdateFiles::largestManifest));
}

// Matches the start of the message that LocalAppUpdate::run() throws, tool name included, so a
// change of that wording must be made here too.
bool isToolRefusal(const LocalAppUpdate::Failure& f) {
    return UpdateFiles::startsWith(f.message(), "検証または更新に失敗しました (" +
                                                    LocalAppUpdate::signatureTool().filename().string() + ")。");
}

// True when verification fails with exactly the expected refusal; the error text
// for any other failure; false when it passes.
Result refusedWith(const std::function<void()>& verify, std::string_view expected) {
    try {
        verify();
        return false;
    } catch (const AppUpdateFetcher::Failure& f) {
        // The text must match exactly, so a refusal for some other reason is reported rather than
        // counted as a pass.
        if (f.message() == expected) return true;
        return errorText(f);
    } catch (const std::exception& e) {
        return errorText(e);
    }
}

void liveCheck(Result& result, const std::string& version, const std::string& build) {
    try {
        auto manifest = AppUpdateFetcher::fetchManifest();
        result["liveManifest"] = manifest.version + " (" + manifest.build + ")";
        const bool newer = VoiceCore::AppVersionOrder::isNewer(manifest.version, manifest.build, version, build);
        result["liveIsNewerThanThisBuild"] = newer;
        // Nothing is downloaded unless the manifest is ahead. Passing an old version and build on
        // the command line gets the steps below to run.
        if (!newer) return;
        auto fetched = AppUpdateFetcher::fetchArchive(manifest);
        struct Remove {
            fs::path path;
            ~Remove() {
                std::error_code ignored;
                fs::remove_all(path, ignored);
            }
        } remove{fetched.workspace};
        const std::string requirement = LocalAppUpdate::designatedRequirement(runningApp());
        bool accepted = false;
        try {
            LocalAppUpdate::validate(fetched.app, requirement);
            accepted = true;
        } catch (...) {
        }
        result["liveDownloadSignerAccepted"] = accepted;
        // Read apart from the validation, so that a refused download can still show what it was.
        try {
            result["liveDownloadedIdentity"] = LocalAppUpdate::summary(LocalAppUpdate::identity(fetched.app));
        } catch (...) {
            result["liveDownloadedIdentity"] = "unreadable";
        }
    } catch (const std::exception& e) {
        // Replaces the version stored above, for example when fetchArchive() fails after the
        // manifest was read.
        result["liveManifest"] = errorText(e);
    }
}

void goodSignerGroup(Result& result, const fs::path& dir) {
    try {
        const std::string requirement = LocalAppUpdate::designatedRequirement(runningApp());
        // Stored before unpacking, so it is reported even if the archive fails.
        result["designatedRequirement"] = requirement;
        GroupFolder folder;
        auto fetched = AppUpdateFetcher::verifyAndUnpack(readManifest(dir / "manifest-good.json"), dir / "good.zip",
                                                         folder.path);
        bool accepted = false;
        try {
            LocalAppUpdate::validate(fetched.app, requirement);
            accepted = true;
        } catch (...) {
        }
        result["goodSignerAccepted"] = accepted;
    } catch (const std::exception& e) {
        result["goodSignerAccepted"] = errorText(e);
    }
}

// Puts two checks to one application: first against the signer of the running copy, then with no
// requirement. If the second passes, the first refusal came from the requirement and not from a
// damaged bundle.
void otherSignerGroup(Result& result, const fs::path& dir) {
    try {
        const std::string requirement = LocalAppUpdate::designatedRequirement(runningApp());
        GroupFolder folder;
        auto fetched = AppUpdateFetcher::verifyAndUnpack(readManifest(dir / "manifest-adhoc.json"), dir / "adhoc.zip",
                                                         folder.path);
        try {
            LocalAppUpdate::validate(fetched.app, requirement);
            result["otherSignerRefused"] = false;
        } catch (const LocalAppUpdate::Failure& f) {
            // Only the signing tool's refusal counts; anything else is reported as it is.
            if (isToolRefusal(f)) result["otherSignerRefused"] = true;
            else result["otherSignerRefused"] = errorText(f);
        } catch (const std::exception& e) {
            result["otherSignerRefused"] = errorText(e);
        }
        bool passes = false;
        try {
            LocalAppUpdate::validate(fetched.app, std::nullopt);
            passes = true;
        } catch (...) {
        }
        result["otherSignerPassesIDOnlyCheck"] = passes;
    } catch (const std::exception& e) {
        result["otherSignerRefused"] = errorText(e);
    }
}

void tamperingGroup(Result& result, const fs::path& dir) {
    try {
        const auto good = readManifest(dir / "manifest-good.json");
        auto tampered = good;
        // 64 characters is the length of a SHA-256 in hex, so the manifest keeps its form and only
        // the digest is wrong.
        tampered.sha256 = std::string(64, '0');
        GroupFolder folder;
        const fs::path archive = dir / "good.zip";
        result["tamperedHashRefused"] =
            refusedWith([&] { AppUpdateFetcher::verifyAndUnpack(tampered, archive, folder.path); },
                        AppUpdateFetcher::digestMismatchMessage);
        // Adding 1 to the largest 64-bit value would be signed overflow, which is undefined.
        if (good.size == std::numeric_limits<std::int64_t>::max()) {
            result["wrongSizeRefused"] = "error: size leaves no room for a larger one";
        } else {
            auto wrongSize = good;
            wrongSize.size += 1;
            result["wrongSizeRefused"] =
                refusedWith([&] { AppUpdateFetcher::verifyAndUnpack(wrongSize, archive, folder.path); },
                            AppUpdateFetcher::sizeMismatchMessage);
        }
        auto foreign = good;
        foreign.url = "https://updates.example.invalid/releases/x.zip";
        bool refused = false;
        try {
            // The manifest alone is examined here; the archive plays no part.
            AppUpdateFetcher::validate(foreign);
        } catch (const AppUpdateFetcher::Failure&) {
            refused = true;
        }
        result["foreignHostRefused"] = refused;
    } catch (const std::exception& e) {
        result["tamperedHashRefused"] = errorText(e);
    }
}

} // namespace

int run(const std::vector<std::string>& arguments) {
    // Three arguments are program, switch and folder; five add a version and build, which replace
    // the running ones in liveCheck() alone.
    if (arguments.size() != 3 && arguments.size() != 5) {
        std::printf("usage: --update-selftest <dir> [version build]\n");
        std::fflush(stdout);
        return 2;
    }
    const fs::path dir = arguments[2];
    const auto running = runningVersion();
    const std::string version = arguments.size() == 5 ? arguments[3] : running.first;
    const std::string build = arguments.size() == 5 ? arguments[4] : running.second;

    Result result = Result::object();
    liveCheck(result, version, build);
    goodSignerGroup(result, dir);
    otherSignerGroup(result, dir);
    tamperingGroup(result, dir);
    // A version compared with itself must not count as newer, or the same build would be offered
    // again. The running values are used here, not those from the command line.
    result["sameBuildNotNewer"] =
        !VoiceCore::AppVersionOrder::isNewer(running.first, running.second, running.first, running.second);

    std::string text;
    try {
        // dump() throws on text that is not valid UTF-8, which an error quoting tool output may
        // hold; an empty line is printed then.
        text = result.dump(2);
    } catch (...) {
        text.clear();
    }
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    // 0 means that the checks ran, not that they passed; the JSON has to be read for that.
    return 0;
}

} // namespace Hushwright::UpdateSelfTest
