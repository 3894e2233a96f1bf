#include "app/application.h"

int main(int argc, char** argv) {
    return sonavo::app::RunApplication(argc, argv);
}
