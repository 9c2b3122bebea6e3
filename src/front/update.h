// The entry routine of the updater (also its applet "update").
#pragma once

// The program's result; its low 8 bits are the exit status.
int UPDATE_Main(int argc, char* argv[]);
