// Shared by the package's tests: a scratch directory and a loader run with captured
// output.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "vornd/config.h"
#include "vornd/log.h"

namespace vornd::testing {

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vornd-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  private:
    std::string path_;
};

struct LoadRun {
    base::Result<loadedConfig> result;
    std::string out, err;

    const config& cfg() const { return *result->cfg; }
};

// Runs the loader as "vornd <args>" with the default home "<home>/.vornd".
inline LoadRun Load(const std::string& home, std::vector<std::string> args) {
    std::ostringstream out, err;
    internal::loadEnv env;
    env.args = {"/usr/bin/vornd"};
    env.args.insert(env.args.end(), args.begin(), args.end());
    env.paths = defaultPaths::Under(home + "/.vornd");
    env.out = &out;
    env.err = &err;
    env.resolve = [](const std::string&) -> base::Result<std::vector<base::Bytes>> {
        base::Bytes v6(16, 0);
        v6[15] = 1;
        return std::vector<base::Bytes>{{127, 0, 0, 1}, v6};
    };
    auto r = internal::loadConfig(env);
    closeLogRotator();
    return {std::move(r), out.str(), err.str()};
}

}  // namespace vornd::testing
