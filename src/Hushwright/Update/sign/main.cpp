// hushwright-sign: signs and checks application folders.
//
//   hushwright-sign --sign --key KEY.pem [--identifier ID] APP
//   hushwright-sign --display --verbose=4 APP        prints Identifier= and CDHash= lines
//   hushwright-sign -d -r- APP                       prints "designated => REQUIREMENT"
//   hushwright-sign --verify [--deep] [--strict] [--all-architectures] [-R =REQUIREMENT] APP
//   hushwright-sign --verify-arch EXECUTABLE MACHINE
//
// Exit status 0 on success, 1 on a refusal (reason on standard error), 2 on bad usage.

#include "Hushwright/Update/BundleSignature.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace sig = Hushwright::BundleSignature;

namespace {

// Returns the bad-usage status as well as printing the text, so a caller can leave with a single
// return usage().
int usage() {
    std::fputs("usage: hushwright-sign --sign --key KEY [--identifier ID] APP | --display --verbose=4 APP |"
               " -d -r- APP | --verify [-R =REQUIREMENT] APP | --verify-arch EXECUTABLE MACHINE\n",
               stderr);
    return 2;
}

// Picks the mode from the first argument alone and leaves the rest to that mode's own parsing.
// Exceptions from the sig calls are not caught here; they pass through to main, which turns them
// into status 1.
int run(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    const std::string& mode = args[0];
    if (mode == "--sign") {
        std::optional<std::string> key, path;
        std::string identifier = "local.personal.Hushwright";
        for (std::size_t i = 1; i < args.size(); ++i) {
            // A flag with no value after it fails its own test, then the path test because it
            // starts with a dash, and so ends in usage. A second path ends there too.
            if (args[i] == "--key" && i + 1 < args.size()) key = args[++i];
            else if (args[i] == "--identifier" && i + 1 < args.size()) identifier = args[++i];
            else if (!path && args[i].rfind("-", 0) != 0) path = args[i];
            else return usage();
        }
        // The key and the path are both required; only the identifier has a default.
        if (!key || !path) return usage();
        sig::sign(*path, *key, identifier);
        return 0;
    }
    if (mode == "--display") {
        if (args.size() != 3 || args[1] != "--verbose=4") return usage();
        std::fputs(sig::display(args[2]).c_str(), stdout);
        return 0;
    }
    if (mode == "-d") {
        if (args.size() != 3 || args[1] != "-r-") return usage();
        std::printf("designated => %s\n", sig::requirement(args[2]).c_str());
        return 0;
    }
    if (mode == "--verify") {
        std::optional<std::string> requirement, path;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--deep" || args[i] == "--strict" || args[i] == "--all-architectures") continue;
            if (args[i] == "-R" && i + 1 < args.size()) {
                std::string text = args[++i];
                // The requirement must be given inline with a leading =, which is dropped:
                // =identifier "a.b" becomes identifier "a.b".
                if (text.empty() || text[0] != '=') return usage();
                requirement = text.substr(1);
            } else if (!path && args[i].rfind("-", 0) != 0) {
                path = args[i];
            } else {
                return usage();
            }
        }
        if (!path) return usage();
        // Without -R the requirement is built from the identifier in the app's own signature, for
        // example identifier "local.personal.Hushwright" for an app signed with the default.
        if (!requirement) requirement = "identifier \"" + sig::readSignature(*path).identifier + "\"";
        // The success text below is printed whenever this call returns, so a refusal has to arrive
        // as an exception.
        sig::verify(*path, *requirement);
        std::printf("%s: valid on disk\n%s: satisfies its Designated Requirement\n", path->c_str(), path->c_str());
        return 0;
    }
    if (mode == "--verify-arch") {
        if (args.size() != 3) return usage();
        sig::verifyArchitecture(args[1], args[2]);
        return 0;
    }
    return usage();
}

} // namespace

int main(int argc, char** argv) {
    // Drops the program name, so args[0] in run is the mode.
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return run(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
