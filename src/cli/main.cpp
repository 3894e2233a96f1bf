#include <cstdio>

int main() {
    std::puts("sonavo-cli: not ready yet");
    return 2;
}
