// The desktop-application stand-in: drives the library as the application would.
#include <cstdio>

int main() {
    std::puts("tessaly-host");
    return 0;
}
