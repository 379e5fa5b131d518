// The test client is not built yet.
#include <cstdio>

int main() {
    std::fprintf(stderr, "drvprobe: not built yet\n");
    return 2;
}
