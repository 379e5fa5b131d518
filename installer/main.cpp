// The installer is not built yet.
#include <cstdio>

int main() {
    std::fprintf(stderr, "qvlinstall: not built yet\n");
    return 2;
}
