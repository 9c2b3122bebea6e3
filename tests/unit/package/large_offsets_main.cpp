// One sub-image out of a package at an offset past 2 GiB, in a program built
// for 32-bit ARM with the build's compile definitions: there a 32-bit file
// offset cannot reach it. Usage: PACKAGE OFFSET LENGTH OUTPUT; status 0 when
// the copy succeeded.
#include <cstdlib>

#include "package/extract.h"

int main(int argc, char* argv[])
{
    if (argc != 5) return 2;
    auto number = [](const char* text) { return static_cast<uint32_t>(strtoul(text, nullptr, 0)); };
    return UPDATE_UnpackSubImage(argv[1], number(argv[2]), number(argv[3]), argv[4]) == 0 ? 0 : 1;
}
