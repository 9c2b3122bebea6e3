// The applet tests: entry routines and the built executable run in a child
// process, as the updater's executable would run them, with a scratch
// directory for the files they work on.
#pragma once
#include <string>
#include <vector>

#include "support/support.h"

using AppletResult = testsupport::ChildResult;
using testsupport::Erased;
using testsupport::ReadDevice;
using testsupport::ReadFile;
using testsupport::RunUpdate;
using testsupport::SameBytes;
using testsupport::StateFile;

inline AppletResult RunApplet(int (*applet)(int, char**), std::vector<std::string> args)
{
    return testsupport::RunInChild(applet, std::move(args));
}

class AppletTest : public testsupport::ScratchTest {
protected:
    static std::string Bytes(size_t n, unsigned seed) { return testsupport::RandomBytes(n, seed); }
};
