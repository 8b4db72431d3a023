// Configuration files through the INI parser and the checks of the loader.
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include "vornd/config/config.h"
#include "vornd/config/log.h"
#include "vornd/config/optparse.h"

namespace {

const std::string& scratch() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/vornd-config-fuzz-XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        // Log lines would only slow the run down.
        if (!d || !::freopen("/dev/null", "w", stdout)) abort();
        static std::string path = d;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        });
        return path;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornd::config;
    const std::string& dir = scratch();
    auto c = std::make_shared<config>(newConfig(defaultPaths::Under(dir)));
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (internal::parseIni(*c, text)) return 0;
    // The file may name any directory; the checks run inside the scratch one.
    c->datadir = dir + "/data";
    c->logdir = dir + "/logs";
    std::ostringstream out, err;
    internal::loadEnv env;
    env.args = {"vornd"};
    env.paths = defaultPaths::Under(dir);
    env.out = &out;
    env.err = &err;
    env.resolve = [](const std::string&) -> base::Result<std::vector<base::Bytes>> {
        return std::vector<base::Bytes>{{127, 0, 0, 1}};
    };
    (void)internal::checkConfig(c, env, {});
    return 0;
}
