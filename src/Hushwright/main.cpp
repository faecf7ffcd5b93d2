#include <cstdio>

// The application shell (controller, key monitor, windows) is not built yet;
// say so plainly instead of starting something that cannot dictate.
int main() {
    std::fputs("Hushwright: the application itself is not built yet. "
               "Only its libraries and their tests exist so far (see README.md).\n",
               stderr);
    return 1;
}
