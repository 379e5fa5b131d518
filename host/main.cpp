// The host emulator is not built yet.
#include <cstdio>

int main() {
    std::fprintf(stderr, "velmhost: not built yet\n");
    return 2;
}
