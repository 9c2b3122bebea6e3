// The programs the one executable carries, chosen by its first argument.
#pragma once

using UpdateAppletEntry = int (*)(int argc, char* argv[]);

// The entry of the applet of that exact name, or nullptr.
UpdateAppletEntry UPDATE_FindApplet(const char* pszName);
