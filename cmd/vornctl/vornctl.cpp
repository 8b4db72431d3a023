// vornctl: the one-shot JSON-RPC client of vornd.
#include <iostream>

#include "cmd/vornctl/run.h"

int main(int argc, char **argv) {
    std::ios::sync_with_stdio(true);
    std::vector<std::string> args(argv, argv + argc);
    int status = vornctl::Run(args, vornctl::Dirs::Default(), {std::cin, std::cout, std::cerr});
    std::cout.flush();
    return status;
}
