// Leading "update" words name the updater itself again: however many there
// are, the run is the one the rest of the line asks for.
#include "front/update.h"
#include "support/support.h"

#include <string>
#include <vector>

namespace {

struct Outcome {
    int status;
    std::string out;
};

// The entry routine in this process, with argv[0] "update" and then words.
Outcome Main(std::vector<std::string> words)
{
    words.insert(words.begin(), "update");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    int status = UPDATE_Main(static_cast<int>(words.size()), argv.data());
    return {status, testing::internal::GetCapturedStdout()};
}

TEST(UpdateWords, LongRunOfUpdateWordsIsSkipped)
{
    testsupport::RequireRecorder();
    const Outcome direct = Main({"-version"});
    ASSERT_EQ(direct.status, 0);
    ASSERT_TRUE(testsupport::Contains(direct.out, "Current version: "));

    std::vector<std::string> words(200000, "update");
    words.push_back("-version");
    const Outcome repeated = Main(words);
    EXPECT_EQ(repeated.status, 0);
    EXPECT_EQ(repeated.out, direct.out);

    // Nothing but the updater's name: the usage text, as for no word at all.
    const Outcome bare = Main({});
    const Outcome onlyNames = Main(std::vector<std::string>(3, "update"));
    EXPECT_EQ(bare.status, -1);
    EXPECT_EQ(onlyNames.status, -1);
    EXPECT_EQ(onlyNames.out, bare.out);
}

} // namespace
