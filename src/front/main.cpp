/*
 * Hands over to UPDATE_Main; a result of -1 exits as 255.
 */
#include "front/update.h"

int main(int argc, char* argv[])
{
    return UPDATE_Main(argc, argv) & 0xff;
}
