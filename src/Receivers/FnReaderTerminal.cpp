// The reader inside xterm, the terminal Fn receiver: it turns on bracketed
// paste, so that pasted text arrives between ESC[200~ and ESC[201~ and tells
// itself apart from typed keys, and writes its verdict to "receiver.json" in
// the fixture folder given as its argument: "matched" once the received text
// holds the dictated one, "inputEvent" for typed bytes, "pasteEvent" for a
// bracketed paste.
//
//   Receiver -class local.personal.Hushwright.fnreceiver -e reader FOLDER

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr std::string_view dictated = "pamuli Fn pipeline test";
constexpr std::string_view pasteStart = "\x1b[200~", pasteEnd = "\x1b[201~";

struct Verdict {
    bool matched = false, inputEvent = false, pasteEvent = false;
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

void write(const std::string& folder, const Verdict& verdict) {
    auto flag = [](bool value) { return value ? "true" : "false"; };
    const std::string text = std::string("{\"inputEvent\":") + flag(verdict.inputEvent) + ",\"matched\":" +
                             flag(verdict.matched) + ",\"pasteEvent\":" + flag(verdict.pasteEvent) + "}";
    const std::string path = folder + "/receiver.json", temporary = path + ".partial";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    if (written) ::rename(temporary.c_str(), path.c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string folder = argv[1];
    termios saved{};
    const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios raw = saved;
        raw.c_lflag &= ~(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    std::fputs("\x1b[?2004hPamuli Fn Receiver\r\n", stdout);
    std::fflush(stdout);

    Verdict verdict, written;
    std::string pending, received;
    bool inPaste = false;
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) == 1) {
        pending += byte;
        // Escape sequences are held until they are complete or cannot be a bracket.
        const std::string_view wanted = inPaste ? pasteEnd : pasteStart;
        if (pending.front() == '\x1b' && wanted.starts_with(pending) && pending.size() < wanted.size()) continue;
        if (pending == wanted) {
            inPaste = !inPaste;
            if (!inPaste) verdict.pasteEvent = true;
        } else {
            if (!inPaste) verdict.inputEvent = true;
            received += pending;
            if (received.find(dictated) != std::string::npos) verdict.matched = true;
        }
        pending.clear();
        if (!(verdict == written)) {
            write(folder, verdict);
            written = verdict;
        }
    }
    if (terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return 0;
}
