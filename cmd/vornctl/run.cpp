/*
 * Chains the steps of one client run, each of which can end it early: load options, build the
 * request, post it, print the result.
 */
#include "cmd/vornctl/run.h"

#include <filesystem>
#include <ostream>

#include "cmd/vornctl/cmdargs.h"
#include "cmd/vornctl/httpclient.h"

namespace vornctl {

int Run(const std::vector<std::string> &argv, const Dirs &dirs, IO io) {
    // The stem drops directory and extension: "/usr/bin/vornctl" becomes "vornctl".
    std::string appName = argv.empty() ? "vornctl" : std::filesystem::path(argv[0]).stem().string();
    std::vector<std::string> args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
    Loaded l = loadConfig(args, dirs, appName, io);
    // A negative exit means carry on; zero also ends the run.
    if (l.exit >= 0) return l.exit;
    Built b = buildCommand(l.args, appName, io.in, io.err);
    if (b.exit >= 0) return b.exit;
    auto result = sendPostRequest(b.request, l.cfg);
    if (!result) {
        io.err << result.error().Message() << "\n";
        return 1;
    }
    return printResult(*result, io.out, io.err);
}

}  // namespace vornctl
