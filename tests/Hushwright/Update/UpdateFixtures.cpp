/*
 * Puts together throwaway applications on disk for the update tests: it generates Ed25519 keys,
 * lays out and signs a small application folder, and packs it with bsdtar. Signing and zipping
 * both go through runProgram, which starts a real child process and returns its status and output,
 * so a failing tool ends as an exception that carries its log. The key must exist before an
 * application is signed with it, and the application before it is zipped. Whatever lies under a
 * Workspace's path goes when the Workspace is destroyed.
 */
#include "Hushwright/Update/UpdateFixtures.h"
#include "Hushwright/Update/LocalAppUpdate.h"

#include "Platform/Sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
namespace fs = std::filesystem;

namespace UpdateFixtures {

namespace {
// Test executables have no signing tool beside them: the update services use the build's,
// chosen when the tests start (not during static initialisation, whose order is not ours).
class SignatureToolChoice : public ::testing::Environment {
public:
    void SetUp() override { Hushwright::LocalAppUpdate::setSignatureTool(HUSHWRIGHT_SIGN_TOOL_PATH); }
};
// The variable exists only so that its initialiser registers the environment. GoogleTest takes
// ownership of the object and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const toolChoice =
    ::testing::AddGlobalTestEnvironment(new SignatureToolChoice);
} // namespace

fs::path testAppExecutable() { return HUSHWRIGHT_UPDATE_TEST_APP; }
fs::path signTool() { return HUSHWRIGHT_SIGN_TOOL_PATH; }

int runProgram(const std::vector<std::string>& argv, std::string* output) {
    char name[] = "/tmp/update-fixture-out-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp");
    std::vector<char*> args;
    // The pointers borrow the strings in argv, which outlive the spawn. The cast is there because
    // posix_spawnp takes non-const char pointers.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both streams share one open file and so one offset: their output follows on in the order
    // written instead of overwriting each other.
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    pid_t pid = 0;
    // Searches PATH, which is how a bare name such as bsdtar is found. Failure comes back as the
    // return value, so rc is kept and acted on after the clean-up.
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    int status = -1;
    if (rc == 0) ::waitpid(pid, &status, 0);
    // Read only after the child has ended. A file, unlike a pipe, cannot fill up and block a child
    // that prints a lot while this process waits.
    if (output) *output = readText(name);
    ::unlink(name);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    // A child ended by a signal gives 128 plus its number, as in a shell: SIGKILL (9) returns 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string sha256OfFile(const fs::path& path) { return Platform::Sha256::hexDigest(readText(path)); }

Workspace::Workspace() {
    char name[] = "/tmp/update-fixtures-XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
    // Resolves symbolic links, so paths built from this one match those that code under test has
    // resolved.
    path = fs::canonical(name);
}

Workspace::~Workspace() {
    // Errors go into ec because an exception leaving a destructor would end the test process.
    std::error_code ec;
    // Read-only folders made by tests must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

fs::path Workspace::key(const std::string& name) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) throw std::runtime_error("keygen");
    EVP_PKEY_CTX_free(ctx);
    fs::path out = path / (name + ".pem");
    FILE* file = std::fopen(out.c_str(), "wb");
    // No cipher and no passphrase: the key is written unencrypted, so the signing tool can read it
    // unattended.
    PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
    EVP_PKEY_free(key);
    return out;
}

std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

void signApp(const fs::path& app, const fs::path& key) {
    std::string out;
    if (runProgram({signTool().string(), "--sign", "--key", key.string(), app.string()}, &out) != 0)
        throw std::runtime_error("signing failed: " + out);
}

fs::path Workspace::app(const fs::path& folder, const std::string& name, const std::string& version,
                        const std::string& build, const fs::path& key, const AppOptions& options) {
    fs::path app = folder / name;
    fs::create_directories(app / "bin");
    fs::create_directories(app / "lib");
    fs::create_directories(app / "share" / "hushwright");
    writeText(app / "info.json", "{\"CFBundleIdentifier\":\"" + options.identifier + "\",\"CFBundleExecutable\":\"" +
                                     options.executable + "\",\"CFBundleShortVersionString\":\"" + version +
                                     "\",\"CFBundleVersion\":\"" + build + "\"}");
    fs::copy_file(testAppExecutable(), app / "bin" / "Hushwright", fs::copy_options::overwrite_existing);
    fs::copy_file(signTool(), app / "bin" / "hushwright-sign", fs::copy_options::overwrite_existing);
    writeText(app / "share" / "hushwright" / "version.txt", version + " (" + build + ")\n");
    // The target is relative, so the link still resolves after the folder is moved or unpacked
    // elsewhere.
    fs::create_symlink("version.txt", app / "share" / "hushwright" / "current.txt");
    // Signed last, once every file is in place. Without options.sign the key is not used.
    if (options.sign) signApp(app, key);
    return app;
}

fs::path Workspace::zip(const fs::path& app, const fs::path& out) {
    std::string log;
    // Entering the parent first keeps leading folders out: v1/Hushwright.app is stored as
    // Hushwright.app.
    if (runProgram({"bsdtar", "--format", "zip", "-cf", out.string(), "-C", app.parent_path().string(),
                    app.filename().string()},
                   &log) != 0)
        throw std::runtime_error("bsdtar failed: " + log);
    return out;
}

} // namespace UpdateFixtures
