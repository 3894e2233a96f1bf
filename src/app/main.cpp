#include <cstring>
#include <iostream>

#include "app/application.h"
#include "version.h"

int main(int argc, char** argv) {
    // Answered before Qt starts, so that asking for the version needs no display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << sonavo::kSoftwareName << ' ' << sonavo::kCurrentVersion << '\n';
            return 0;
        }
    }
    return sonavo::app::RunApplication(argc, argv);
}
