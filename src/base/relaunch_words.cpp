/*
 * Turns an update's type and flags into command-line words, appended to text the caller has
 * already terminated; a word that does not fit is cut without notice.
 */
#include "base/relaunch_words.h"

#include "base/request.h"
#include "base/text.h"

namespace {
struct RelaunchWord {
    uint32_t type;
    const char* word;
};

constexpr RelaunchWord kRelaunchWords[] = {
    {UPDATE_TYPE_KERNEL, "uImage "},          {UPDATE_TYPE_PROGRAM, "program "},
    {UPDATE_TYPE_UBOOT, "uboot "},            {UPDATE_TYPE_CONFIG, "config "},
    {UPDATE_TYPE_ACTIVEX, "activex "},        {UPDATE_TYPE_SLAVE_UBOOT, "slaveuboot "},
    {UPDATE_TYPE_SLAVE_KERNEL, "slavekernel "}, {UPDATE_TYPE_SLAVE_PROGRAM, "slaveprogram "},
    {UPDATE_TYPE_ALL, "all "},
};
} // namespace

void UPDATE_AppendTypeWord(uint32_t updateType, int noFallback, char* pszText, size_t size)
{
    for (const RelaunchWord& rw : kRelaunchWords) {
        // The whole value is compared, not single bits: 0x003, kernel plus program, equals no row
        // and so reaches the fallback below.
        if (rw.type == updateType) {
            UPDATE_AppendText(pszText, size, rw.word);
            return;
        }
    }
    if (noFallback == 0) UPDATE_AppendText(pszText, size, "all ");
}

void UPDATE_AppendModeWords(int forceFlag, int rebootFlag, char* pszText, size_t size)
{
    if (forceFlag == 1) UPDATE_AppendText(pszText, size, " -f");
    // Any reboot value other than 1, negative ones included, gives " -w".
    UPDATE_AppendText(pszText, size, rebootFlag == 1 ? " -r" : " -w");
}
