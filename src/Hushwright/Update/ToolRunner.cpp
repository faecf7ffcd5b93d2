/*
 * Runs the external tools of the update and tells where the signing tool and the running bundle
 * are. run() sends a tool's output to a temporary file, waits for the tool and returns the text,
 * or throws a Failure that quotes it. A tool set through setSignatureTool() takes precedence over
 * the one beside the executable.
 */
#include "Hushwright/Update/LocalAppUpdate.h"
#include "Hushwright/Update/UpdateFiles.h"

#include "VoiceCore/Graphemes.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace Hushwright::LocalAppUpdate {

namespace {
// Made on first use, so that a choice made before main() is neither lost nor leaked.
struct ToolChoice {
    std::mutex lock;
    fs::path tool;
};
ToolChoice& toolChoice() {
    static ToolChoice choice;
    return choice;
}
} // namespace

void setSignatureTool(fs::path tool) {
    auto& choice = toolChoice();
    std::lock_guard lock(choice.lock);
    choice.tool = std::move(tool);
}

fs::path signatureTool() {
    {
        auto& choice = toolChoice();
        std::lock_guard lock(choice.lock);
        if (!choice.tool.empty()) return choice.tool;
    }
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return self.parent_path() / "hushwright-sign";
}

// With the expected executable name, /opt/X.app/bin/ leads to /opt/X.app; any other layout gives
// nullopt.
std::optional<fs::path> runningBundle() {
    auto self = UpdateFiles::resolved("/proc/self/exe");
    if (!self || self->filename() != executableName || self->parent_path().filename() != "bin") return std::nullopt;
    fs::path bundle = self->parent_path().parent_path();
    if (UpdateFiles::pathExtension(bundle) != "app") return std::nullopt;
    return bundle;
}

std::string summary(const Identity& identity) {
    return identity.version + " (" + identity.build + ") · " + identity.executableSHA256.substr(0, 12);
}

std::string run(const std::string& tool, const std::vector<std::string>& arguments) {
    // With a file instead of a pipe, a talkative tool cannot block on a full pipe while waitpid()
    // waits for it.
    fs::path output = UpdateFiles::temporaryFolder() / ("pamuli-check-" + UpdateFiles::newUUID());
    int fd = UpdateFiles::createExclusive(output);
    struct Cleanup {
        int fd;
        fs::path path;
        ~Cleanup() {
            ::close(fd);
            ::unlink(path.c_str());
        }
    } cleanup{fd, output};

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The dup2 copies lose close-on-exec, so 1 and 2 stay open in the tool while fd itself is
    // closed.
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    pid_t pid = 0;
    // posix_spawn does no PATH search, and it returns its error instead of setting errno.
    int error = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start " + tool);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot wait for " + tool);
    }
    std::string text;
    try {
        text = UpdateFiles::readFile(output, UpdateFiles::largestToolOutput);
    } catch (const std::exception&) {
        // Unreadable or oversized output counts as empty; the exit status alone decides on
        // success.
        text.clear();
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text;

    std::string head;
    std::size_t count = 0;
    // Cutting by graphemes keeps a character from being split; the break comes at the 1001st.
    for (const auto& character : VoiceCore::Graphemes::split(text)) {
        if (count++ == 1000) break;
        head += character;
    }
    // isToolRefusal() in the self-test compares the start of this message, so both must be worded
    // alike.
    throw Failure("検証または更新に失敗しました (" + fs::path(tool).filename().string() + ")。\n" + head);
}

} // namespace Hushwright::LocalAppUpdate
