// Relocation on board 2, which supports only part of the "all" kinds
// (mask 0x1f: kernel and program of 0x0a3). Nothing here touches flash, so
// the nand8 recorder serves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/names.h"
#include "driver_fixture.h"
#include "front/update.h"

using testsupport::ReadFile;

namespace {

using RelocateBoard2Test = drivertest::DriverTest;

// "all" there is the board's share of it; the package's updater must still
// be told "all", not left without any image word.
TEST_F(RelocateBoard2Test, AllStaysAllForThePackagesUpdater)
{
    ASSERT_EQ(PLATFORM_Profile()->imageMask, 0x1fu);
    unlink(UPDATE_UPDATER_PATH);
    std::string pkgDir = dir_.Path("usb");
    mkdir(pkgDir.c_str(), 0755);
    std::string argsFile = dir_.Path("relaunched");
    std::string updater = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + argsFile + "\nexit 3\n";
    // Board 2's updater row is slot 6 index 5 + 3, the row the fixture uses.
    ASSERT_EQ(PLATFORM_UpdaterIndex(*PLATFORM_Profile()), 8u);
    ASSERT_TRUE(drivertest::BuildPackage(pkgDir, drivertest::PackagePlan().Updater(updater)));

    char* argv[] = {const_cast<char*>("update"), const_cast<char*>("-local"), pkgDir.data(),
                    const_cast<char*>("all"), const_cast<char*>("-future"), nullptr};
    EXPECT_EQ(UPDATE_Main(5, argv), 3);
    std::vector<std::string> words;
    std::istringstream in(ReadFile(argsFile));
    for (std::string w; std::getline(in, w);) words.push_back(w);
    EXPECT_EQ(words, (std::vector<std::string>{"update", "-local", pkgDir + "/", "all", "-future", "-loop"}));
}

} // namespace
