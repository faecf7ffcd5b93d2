/*
 * Provides the surroundings for the downloader tests: disposable folders, environment changes that
 * undo themselves, small file helpers and a way to turn a thrown DownloadError into a value to
 * inspect. The fixture combines them with a loopback hub. Before each test it clears the variables
 * that tune the downloader and installs a shared HTTP client that accepts the hub's certificate;
 * afterwards it removes that client, and member destructors delete the folder and restore the
 * environment.
 */
#pragma once
// Helpers for the downloader tests: a temporary folder, environment variables
// set for one test, and a fixture with a loopback model hub the downloader trusts.

#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "support/LoopbackModelHub.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace DownloadTest {

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the X characters in place, so it needs a writable string that belongs
        // to this call.
        std::string pattern = (fs::temp_directory_path() / "hushwright-download-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& relative) const { return path_ / relative; }

private:
    fs::path path_;
};

// Sets (or, with nullopt, removes) variables until destroyed.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
        for (const auto& [name, value] : values)
            set(name, value);
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        // Only the first change of a name saves its value. If SetUp clears
        // HF_DOWNLOAD_STALL_TIMEOUT and a test then sets it to 1, the value from before SetUp is
        // the one restored.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

private:
    // An entry without a value means the variable did not exist, so restoring removes it instead
    // of leaving it empty.
    std::map<std::string, std::optional<std::string>> saved_;
};

inline void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the content is on disk for the
    // next call; an existing file is replaced.
    std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The error a call throws, or a failure when it throws none or another kind.
template <class Call>
AudioCommon::DownloadError downloadErrorOf(Call&& call) {
    try {
        call();
    } catch (const AudioCommon::DownloadError& e) {
        // Returned by value, so it outlives the handler. The failure paths return a placeholder,
        // because ADD_FAILURE does not stop the test and callers go on to read the result.
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "expected a DownloadError, got: " << e.what();
        return AudioCommon::DownloadError::failedToDownload("<other error>");
    }
    ADD_FAILURE() << "expected a DownloadError, nothing was thrown";
    return AudioCommon::DownloadError::failedToDownload("<nothing thrown>");
}

class HubTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Values from the developer's shell would otherwise change tokens, range splitting or
        // timeouts.
        env.set("HF_TOKEN", std::nullopt);
        env.set("HUGGING_FACE_HUB_TOKEN", std::nullopt);
        env.set("HF_DOWNLOAD_RANGE_THRESHOLD", std::nullopt);
        env.set("HF_DOWNLOAD_RANGE_CHUNK", std::nullopt);
        env.set("HF_DOWNLOAD_RANGE_CONCURRENCY", std::nullopt);
        env.set("HF_DOWNLOAD_STALL_TIMEOUT", std::nullopt);
        AudioCommon::setSharedHubClient(
            Platform::makeHttpClient({.caBundle = hub.server().caBundle()}));
    }
    void TearDown() override { AudioCommon::setSharedHubClient(nullptr); }

    // Declared first and so destroyed last: the environment is restored after the hub and the
    // folder are gone.
    ScopedEnv env;
    TestSupport::LoopbackModelHub hub;
    TempFolder temp;
    const std::string model = "quarnel/tiny-model";
};

} // namespace DownloadTest
