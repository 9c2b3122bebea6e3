// The device's language choice, read from its capability file and handed to
// loadtools as a configuration-information file so that it survives updates.
#pragma once
#include <cstdint>

constexpr const char* UPDATE_DEVCAP_PATH = "/var/devcap/devcap.xml";
constexpr const char* UPDATE_CFGINFO_PATH = "/tmp/cfginfo.txt";
constexpr unsigned UPDATE_LANGUAGE_WORDS = 4;  // a 128-bit mask
constexpr uint8_t UPDATE_NO_LANGUAGE = 255;

// "loadtools PATH CfgInfo" when a file is at path; 0 and nothing run when not.
int UPDATE_LoadCfgInfo(const char* pszFile);

// Reads SupportLanguage of the first ACustomCfg and the text of the first
// CurLanguage. 0 with both outputs set when the default is a supported
// language, -1 (outputs untouched) otherwise.
int UPDATE_GetXmlLanguage(uint32_t auiSupport[UPDATE_LANGUAGE_WORDS], uint8_t* pucDefault,
                          const char* pszDevCap = UPDATE_DEVCAP_PATH);

// Writes UPDATE_CFGINFO_PATH from the capability file, loads it and removes
// it. 0 when loaded; -1 when nothing was written; the load's result otherwise.
int UPDATE_LoadLanguageInfo();

// The name of a language code; nullptr for a code without one.
const char* UPDATE_GetLanguageName(uint8_t code);
