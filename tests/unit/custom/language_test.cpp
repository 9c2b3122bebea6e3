/*
 * Feeds small XML texts to the language reader and checks the four-word mask of supported
 * languages and the default language it returns. Each text goes through a real file in the scratch
 * directory. Accepted texts must set both outputs, while refused ones must return -1, log their
 * reasons in order and leave both outputs untouched. A last test covers the names of language
 * codes.
 */
#include "custom/language.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "test_dir.h"

namespace {

class XmlLanguageTest : public ScratchDirTest {
protected:
    // Overwrites the same file on each call and passes the fixture's own members as outputs, so a
    // test inspects mask_ and language_ afterwards.
    int Read(const std::string& xml)
    {
        WriteFile(Path("devcap.xml"), xml);
        return UPDATE_GetXmlLanguage(mask_.data(), &language_, Path("devcap.xml").c_str());
    }
    // No accepted case expects 7 in all four words or language 77, so these values show whether
    // the reader wrote anything.
    std::array<uint32_t, 4> mask_{7, 7, 7, 7};
    uint8_t language_ = 77;
};

// Wraps the body in a declaration and a closed root element. Cases about a root left open spell
// out their whole text instead, since the declaration changes the outcome there.
std::string Doc(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n" + body + "</DevCap>\n";
}

struct GoodCase {
    const char* what;
    std::string xml;
    std::array<uint32_t, 4> mask;
    uint8_t language;
};

TEST_F(XmlLanguageTest, SupportedDefaults)
{
    // A default n is supported when bit n % 32 of mask word n / 32 is set. Language 32 is bit 0 of
    // the second word, which 5 has set; 127 is bit 31 of the fourth. Only the low eight bits of
    // the number count, so 257 becomes 1 and passes with mask 2.
    const GoodCase cases[] = {
        {"english of chinese and english", Doc("<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>1</CurLanguage>"),
         {3, 0, 0, 0}, 1},
        {"257 counts as 1", Doc("<ACustomCfg SupportLanguage=\"2\"/><CurLanguage>257</CurLanguage>"), {2, 0, 0, 0}, 1},
        {"five numbers use four",
         Doc("<ACustomCfg SupportLanguage=\"1,2,3,4,5\"/><CurLanguage>0</CurLanguage>"), {1, 2, 3, 4}, 0},
        {"runs of commas are one separator",
         Doc("<ACustomCfg SupportLanguage=\",,0,,5\"/><CurLanguage>32</CurLanguage>"), {0, 5, 0, 0}, 32},
        {"words beyond a number read as 0, overflow as all ones",
         Doc("<ACustomCfg SupportLanguage=\"x,99999999999, 8abc,-1\"/><CurLanguage>127</CurLanguage>"),
         {0, 0xFFFFFFFFu, 8, 0xFFFFFFFFu}, 127},
        {"the first element in document order wins",
         Doc("<A><CurLanguage>8</CurLanguage><ACustomCfg SupportLanguage=\"256\"/></A>"
             "<ACustomCfg SupportLanguage=\"1\"/><CurLanguage>0</CurLanguage>"),
         {256, 0, 0, 0}, 8},
        {"blanks around the language", Doc("<ACustomCfg SupportLanguage=\"16\"/><CurLanguage>\n  4\n</CurLanguage>"),
         {16, 0, 0, 0}, 4},
        {"text after the root element", Doc("<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>1</CurLanguage>") + "tail\n",
         {3, 0, 0, 0}, 1},
        // The plain load takes a root element that is still open at the end.
        {"root element left open", "<DevCap>\n<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>1</CurLanguage>\n",
         {3, 0, 0, 0}, 1},
        {"open root broken off in a tag",
         "<DevCap><ACustomCfg SupportLanguage=\"5\"/><CurLanguage>2</CurLanguage><Ot", {5, 0, 0, 0}, 2},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Back to the marker values, so a case cannot pass on results left by the one before.
        mask_ = {7, 7, 7, 7};
        language_ = 77;
        ASSERT_EQ(Read(c.xml), 0) << Log();
        EXPECT_EQ(mask_, c.mask);
        EXPECT_EQ(language_, c.language);
    }
}

struct BadCase {
    const char* what;
    std::string xml; // empty: no file at all
    // Expected in this order; other lines may stand between them.
    std::vector<std::string> messages;
};

TEST_F(XmlLanguageTest, RefusalsLogAndLeaveOutputsAlone)
{
    const std::string path = Path("devcap.xml");
    // Default 2 needs bit 2, value 4, which mask 3 lacks. A missing or empty default is reported
    // as 255. Four words of 32 bits end at code 127, so 128 and 255 can never be supported,
    // whatever the mask says.
    const BadCase cases[] = {
        {"no file", "", {path + " inexistence"}},
        {"not xml", "<<<", {"XmlNode is NULL."}},
        {"only text", "no markup here\n", {"XmlNode is NULL."}},
        {"only blanks", " \n\t\n", {"XmlNode is NULL."}},
        {"a close tag first", "</><ACustomCfg SupportLanguage=\"3\"/>", {"XmlNode is NULL."}},
        {"open root after a declaration",
         "<?xml version=\"1.0\"?>\n<DevCap><ACustomCfg SupportLanguage=\"3\"/><CurLanguage>1</CurLanguage>",
         {"XmlNode is NULL."}},
        {"inner element left open", "<DevCap><ACustomCfg SupportLanguage=\"3\"/><CurLanguage>1", {"XmlNode is NULL."}},
        {"open root after another element", "<A/><DevCap><ACustomCfg SupportLanguage=\"3\"/><CurLanguage>1</CurLanguage>",
         {"XmlNode is NULL."}},
        {"default not supported", Doc("<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>2</CurLanguage>"),
         {"Default language(2) is not in support language(3/0/0/0)."}},
        {"no default", Doc("<ACustomCfg SupportLanguage=\"3\"/>"),
         {"Current language node is NULL.", "Default language(255) is not in support language(3/0/0/0)."}},
        {"default without text", Doc("<ACustomCfg SupportLanguage=\"3\"/><CurLanguage/>"),
         {"Default language(255) is not in support language(3/0/0/0)."}},
        {"nothing at all", Doc("<Other/>"),
         {"A custom node is NULL.", "Current language node is NULL.", "Default and support language are inexistence."}},
        {"no attribute", Doc("<ACustomCfg/><CurLanguage>1</CurLanguage>"),
         {"Default language(1) is not in support language(0/0/0/0)."}},
        {"code 128 has no bit", Doc("<ACustomCfg SupportLanguage=\"1,1,1,1\"/><CurLanguage>128</CurLanguage>"),
         {"Default language(128) is not in support language(1/1/1/1)."}},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the case with no file would read the text of an earlier run.
        remove(path.c_str());
        size_t before = Log().size();
        if (c.xml.empty()) {
            EXPECT_EQ(UPDATE_GetXmlLanguage(mask_.data(), &language_, path.c_str()), -1);
        } else {
            EXPECT_EQ(Read(c.xml), -1);
        }
        std::string logged = Log().substr(before);
        size_t at = 0;
        for (const std::string& m : c.messages) {
            // Each search starts where the last message was found, which enforces the order. After
            // a miss the position is npos, so the following searches fail too.
            at = logged.find("]" + m + "\n", at);
            EXPECT_NE(at, std::string::npos) << m << " in\n" << logged;
        }
        // The loop never resets the outputs, so a write by one case would also show in those after
        // it.
        EXPECT_EQ(mask_, (std::array<uint32_t, 4>{7, 7, 7, 7}));
        EXPECT_EQ(language_, 77);
    }
}

TEST(LanguageName, NamedAndNamelessCodes)
{
    EXPECT_STREQ(UPDATE_GetLanguageName(0), "ZH");
    EXPECT_STREQ(UPDATE_GetLanguageName(2), "ZH_TW");
    EXPECT_STREQ(UPDATE_GetLanguageName(26), "BUL");
    EXPECT_STREQ(UPDATE_GetLanguageName(31), "VN");
    // The reader accepts 32 as a default, as the table of good cases shows, yet it has no name.
    // Callers must expect a null pointer for an accepted language.
    EXPECT_EQ(UPDATE_GetLanguageName(32), nullptr);
    EXPECT_EQ(UPDATE_GetLanguageName(255), nullptr);
}

} // namespace
