/*
 * Produces the reference models and tensors the tests compare with, by running Python scripts and
 * caching their output folders on disk. A file lock and a completion marker let parallel test
 * processes share one folder, and function-local statics keep each process from looking it up
 * again. The rest reads and writes safetensors files, so that a test can make an edited copy of a
 * reference model.
 */
#include "SpeechVAD/VADTestSupport.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "MLXCommon/Safetensors.h"
#include "support/ModelFixtures.h"

namespace VADTestSupport {

// Falls back to the working directory when the variable is not set, so the tests must then be
// started from the source folder.
std::filesystem::path sourceDir() {
    const char* dir = std::getenv("HUSHWRIGHT_SOURCE_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

void runPython(const std::string& script, const std::string& arguments) {
    const auto path = sourceDir() / "tests" / "SpeechVAD" / script;
    const std::string command = "/usr/bin/python3 '" + path.string() + "' " + arguments;
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::filesystem::path cachedPythonOutput(const std::string& name, const std::string& script,
                                         const std::string& arguments) {
    // Keyed by the script's text, so an edited script writes afresh; shared by the test
    // processes that run in parallel, one of which writes it under the lock.
    std::ifstream in(sourceDir() / "tests" / "SpeechVAD" / script, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto root = std::filesystem::current_path() / "speech-vad-fixtures";
    std::filesystem::create_directories(root);
    // The name depends on the script's text and its arguments, so a change to either selects
    // another folder and leaves the earlier one in place.
    const auto folder = root / (name + "-" + std::to_string(std::hash<std::string>{}(text + arguments)));
    // The lock is per `name`, not per hash, so variants of one fixture are written one after
    // another. O_CLOEXEC keeps the Python child from inheriting the descriptor, which would
    // otherwise hold the lock for as long as the child has it open.
    const int lock = ::open((root / (name + ".lock")).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + root.string());
    try {
        // Tested under the lock: a process that waited while another wrote the folder finds the
        // marker and skips the script.
        if (!std::filesystem::exists(folder / ".complete")) {
            const auto work = root / (name + ".work-" + std::to_string(::getpid()));
            std::filesystem::remove_all(work);
            std::filesystem::create_directories(work);
            runPython(script, arguments + " '" + work.string() + "'");
            // The marker goes in before the rename, so the final name appears with complete
            // content. A run that stops midway leaves only a work folder, which is not taken for a
            // result.
            ModelFixtures::writeFile(work / ".complete", "");
            // Clears a leftover without the marker, because a directory cannot be renamed over one
            // that is not empty.
            std::filesystem::remove_all(folder);
            std::filesystem::rename(work, folder);
        }
    } catch (...) {
        ::close(lock);
        throw;
    }
    ::close(lock);
    return folder;
}

const std::filesystem::path& referenceFolder() {
    // Set on the first call. If the script fails the exception leaves the static uninitialised,
    // and the next call tries again.
    static const std::filesystem::path folder = cachedPythonOutput("reference", "vad_reference.py", "");
    return folder;
}

// Reads the file on each call and returns a temporary map, so callers must not keep a reference to
// one of its tensors past the full expression.
MLXCommon::WeightMap expected() { return MLXCommon::Safetensors::read(referenceFolder() / "expected.safetensors"); }

const std::filesystem::path& speakerReferenceFolder() {
    static const std::filesystem::path folder = cachedPythonOutput("speaker", "speaker_reference.py", "");
    return folder;
}

// Holds the tensors for the life of the process, so references into the map stay valid.
const MLXCommon::WeightMap& speakerExpected() {
    static const MLXCommon::WeightMap tensors =
        MLXCommon::Safetensors::read(speakerReferenceFolder() / "expected.safetensors");
    return tensors;
}

void writeSafetensors(const std::filesystem::path& file, const MLXCommon::WeightMap& tensors) {
    nlohmann::json header = nlohmann::json::object();
    std::string data;
    for (const auto& [name, array] : tensors) {
        // A type not named here is labelled F32, so callers must pass only the five types this
        // chain covers.
        const char* dtype = array.dtype() == MLXCommon::DType::float16    ? "F16"
                            : array.dtype() == MLXCommon::DType::bfloat16 ? "BF16"
                            : array.dtype() == MLXCommon::DType::int32    ? "I32"
                            : array.dtype() == MLXCommon::DType::uint32   ? "U32"
                                                                          : "F32";
        // Offsets count from the start of the data section and the end is exclusive: a first
        // tensor of 12 bytes gets [0, 12] and the next one starts at 12.
        header[name] = {{"dtype", dtype}, {"shape", array.shape()}, {"data_offsets", {data.size(), data.size() + array.nbytes()}}};
        data.append(static_cast<const char*>(array.data()), array.nbytes());
    }
    std::string text = header.dump();
    // Spaces pad the header to a multiple of 8: 61 bytes get 3 more, and the outer remainder keeps
    // 64 bytes at 64.
    text.append((8 - text.size() % 8) % 8, ' ');
    std::string bytes(8, '\0');
    std::uint64_t length = text.size();
    // The length, padding included, is written lowest byte first whatever the byte order of the
    // host.
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
    ModelFixtures::writeFile(file, bytes + text + data);
}

void copyModelFolder(const std::filesystem::path& from, const std::filesystem::path& to,
                     const std::function<void(MLXCommon::WeightMap&)>& edit) {
    MLXCommon::WeightMap tensors = MLXCommon::Safetensors::read(from / "model.safetensors");
    if (edit) edit(tensors);
    std::filesystem::create_directories(to);
    writeSafetensors(to / "model.safetensors", tensors);
}

} // namespace VADTestSupport
