// vornd: the full node.
#include <cstdio>
#include <cstring>

#include "version/version.h"

int main(int argc, char** argv) {
    // The flag counts at any position and the first match ends the program. Other arguments are
    // ignored, and without the flag the notice below is printed too.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-V") == 0 || std::strcmp(argv[i], "--version") == 0) {
            std::printf("vornd version %s\n", version::String().c_str());
            return 0;
        }
    }
    std::printf("vornd version %s\n", version::String().c_str());
    std::printf("The node itself (chain, peers, RPC) is not built yet; only --version works.\n");
    return 0;
}
