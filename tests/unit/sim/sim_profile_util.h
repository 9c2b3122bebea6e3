// Profiles from text for the plain tests of the recorder's parser and flash.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "profile.h"

struct Parsed {
    std::unique_ptr<SimProfile> profile = std::make_unique<SimProfile>();
    std::string text; // the file bodies point into it
    int result = 0;
    std::string error;
};

// Parses TEXT (no includes) and finishes the profile; the result and message
// of the first step that failed.
inline std::unique_ptr<Parsed> Parse(const std::string& text)
{
    auto out = std::make_unique<Parsed>();
    out->text = text;
    *out->profile = SimProfile{};
    SimParse ps{};
    out->result = SimProfileParse(&ps, out->profile.get(), "test", out->text.data(), out->text.size(), 0);
    if (out->result == 0)
        out->result = SimProfileFinish(&ps, out->profile.get());
    out->error = ps.error;
    return out;
}
