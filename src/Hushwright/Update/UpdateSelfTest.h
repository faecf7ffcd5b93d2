#pragma once
// The updater's self-test: checks signer pinning, digest, size, host and version
// order against a fixture folder and the live update server, and prints the
// findings as one JSON object on standard output.
//
//   return Hushwright::UpdateSelfTest::run({argv0, "--update-selftest", "/fixtures"});   // 0, or 2 on bad usage
//
// Blocks for the whole run (network, child processes); call it off any UI thread.

#include <string>
#include <vector>

namespace Hushwright::UpdateSelfTest {

int run(const std::vector<std::string>& arguments);

} // namespace Hushwright::UpdateSelfTest
