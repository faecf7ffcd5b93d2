// The upload against a real OpenAI-compatible transcription service:
// whisper.cpp's example server with a tiny random-weight model, behind TLS
// (socat with the test certificate), all on 127.0.0.1.

#include "Hushwright/Recognition/CloudTranscriber.h"
#include "Platform/ManualMainQueue.h"
#include "Platform/SerialExecutor.h"
#include "support/FakeSecretStore.h"
#include "support/TestCertificates.h"
#include "support/TinyWhisperModel.h"

#include <arpa/inet.h>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program. Passing it to posix_spawnp gives the child this
// process's environment, PATH included.
extern char** environ;

using namespace std::chrono_literals;

namespace {

// A child process that is stopped (by its pid) when this goes away.
class Child {
public:
    // A program name without a slash is looked up in PATH. A failed spawn does not throw: pid_
    // becomes -1, running() answers false, and waitUntilListening gives up at its first failed
    // probe.
    Child(const std::vector<std::string>& argv, const std::filesystem::path& log) {
        // The spawn call takes a null-terminated array of mutable pointers. They point into argv's
        // own strings, which stay alive until the constructor returns.
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // Both services write to the same log, so each opens it in append mode and neither
        // overwrites the other's lines.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        // File actions run in the order they were added, so this must follow the open above:
        // stderr then joins the log and not the test's own stdout.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        // With pid -1, kill would signal every process this user may signal, so a child that never
        // started has to stop here.
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        // Waiting after the signal reaps the child, so it has really ended when the destructor
        // returns.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // A copy would signal and wait for the same pid a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool running() const {
        int status = 0;
        // With WNOHANG, waitpid gives 0 only while the child still runs. It gives the pid once the
        // child has exited and -1 after that, and both read as not running.
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    pid_t pid_ = -1;
};

// Binding to port 0 makes the kernel pick an unused port, which getsockname reads back. The socket
// is closed before returning so that the service can bind the number itself.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Probes with a complete TCP connection that is closed at once without sending a byte, so the
// service behind it must cope with an empty visit.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

bool waitUntilListening(int port, const Child& child) {
    // 600 rounds with a 50 ms pause give a service at least 30 seconds to start. A child that has
    // exited ends the wait early.
    for (int i = 0; i < 600; ++i) {
        if (accepts(port))
            return true;
        if (!child.running())
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Supplies the services' output as the message of a failed check. A file that cannot be opened
// gives an empty string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

#ifdef HUSHWRIGHT_WHISPER_SERVER
TEST(CloudTranscriberEndToEnd, UploadsToWhisperCppsServerOverTls) {
    // mkdtemp replaces the six X characters in place, hence the mutable string. The folder's path
    // is taken from it only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "hushwright-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;
    const auto model = folder / "tiny.bin";
    TestSupport::writeTinyWhisperModel(model);
    const auto& certs = TestSupport::TestCertificates::shared();

    const int whisperPort = freeLoopbackPort();
    const int tlsPort = freeLoopbackPort();
    const auto log = folder / "services.log";
    {
        // The two path options join to /v1/audio/transcriptions, which is what the transcriber
        // requests below its /v1 base URL. This service speaks plain HTTP.
        Child whisper({HUSHWRIGHT_WHISPER_SERVER, "-m", model.string(), "--host", "127.0.0.1", "--port",
                       std::to_string(whisperPort), "--request-path", "/v1/audio", "--inference-path",
                       "/transcriptions", "-t", "2"},
                      log);
        ASSERT_TRUE(waitUntilListening(whisperPort, whisper)) << readFile(log);
        // Decrypts on tlsPort and passes the bytes on to whisperPort. With fork, each connection
        // gets its own process, so the readiness probe does not use up the listener before the
        // upload arrives.
        Child tls({"socat",
                   "OPENSSL-LISTEN:" + std::to_string(tlsPort) + ",bind=127.0.0.1,reuseaddr,fork,cert=" +
                       certs.serverCertificate.string() + ",key=" + certs.serverKey.string() + ",verify=0",
                   "TCP:127.0.0.1:" + std::to_string(whisperPort)},
                  log);
        ASSERT_TRUE(waitUntilListening(tlsPort, tls)) << readFile(log);

        Platform::ManualMainQueue queue;
        Platform::SerialExecutor network("test.network");
        // The client has to trust the test authority, or the handshake with socat's certificate
        // would fail.
        auto http = Platform::makeHttpClient({.caBundle = certs.caCertificate});
        TestSupport::FakeSecretStore store;
        Hushwright::CloudKeychain keys(store);
        keys.setKey("sk-e2e", VoiceCore::CloudProvider::openAICompatible);
        Hushwright::CloudServices services{
            queue, network, *http, keys, "https://127.0.0.1:" + std::to_string(tlsPort) + "/v1", nullptr};

        // Two seconds at 16 kHz, 32000 samples, filled with a 440 Hz tone at amplitude 0.3.
        std::vector<float> samples(16000 * 2);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.3f * static_cast<float>(std::sin(static_cast<double>(i) * 2 * M_PI * 440 / 16000));
        auto result = Hushwright::CloudTranscriber::transcribe(
            samples, VoiceCore::CloudProvider::openAICompatible, "", "",
            VoiceCore::RecognitionLanguagePreferences{VoiceCore::RecognitionLanguage::japanese}, {},
            services);
        ASSERT_TRUE(queue.runUntil([&] { return result.ready(); }, 120s));
        // Random weights give nonsense words: what counts is that the multipart
        // upload was accepted and a JSON transcript came back.
        EXPECT_NO_THROW(result.outcome().value()) << readFile(log);
    }
    // The inner block has ended by now, so both children are stopped and reaped and neither still
    // writes to the log in this folder.
    std::filesystem::remove_all(folder);
}
#endif

} // namespace
