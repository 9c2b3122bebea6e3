// The parsed command line of one run.
#pragma once
#include <cstdint>

// UpdateType bits.
enum : uint16_t {
    UPDATE_TYPE_KERNEL = 0x001,
    UPDATE_TYPE_PROGRAM = 0x002,
    UPDATE_TYPE_UBOOT = 0x004,
    UPDATE_TYPE_CONFIG = 0x008,
    UPDATE_TYPE_BOOTLOGO = 0x010,
    UPDATE_TYPE_ACTIVEX = 0x020,
    UPDATE_TYPE_FIRST_STAGE = 0x040,
    UPDATE_TYPE_OEM = 0x080,
    UPDATE_TYPE_SLAVE_UBOOT = 0x100,
    UPDATE_TYPE_SLAVE_KERNEL = 0x200,
    UPDATE_TYPE_SLAVE_PROGRAM = 0x400,
    UPDATE_TYPE_TVCONFIG = 0x800,
    UPDATE_TYPE_ALL = 0x0a3,
};

// TransType codes; 2 and 4 are reserved (4 acts as 0, 2 as 3).
enum : uint16_t {
    UPDATE_TRANS_TFTP = 0,
    UPDATE_TRANS_FTP = 1,
    UPDATE_TRANS_RESERVED_LOCAL = 2,
    UPDATE_TRANS_LOCAL = 3,
    UPDATE_TRANS_RESERVED_TFTP = 4,
    UPDATE_TRANS_MYCLOUD = 5,
};

// The request asks for every whole-update kind the platform supports and no
// whole-update kind it lacks: the update "all", whichever words named it.
inline bool UPDATE_IsWholeUpdate(uint32_t supported, uint32_t updateType)
{
    return ((supported ^ updateType) & UPDATE_TYPE_ALL) == 0;
}

// The transfer a TransType code is served by.
inline uint16_t UPDATE_TransferKind(uint16_t transType)
{
    if (transType == UPDATE_TRANS_RESERVED_TFTP) return UPDATE_TRANS_TFTP;
    if (transType == UPDATE_TRANS_RESERVED_LOCAL) return UPDATE_TRANS_LOCAL;
    return transType;
}

// InfoAction codes.
enum : uint16_t {
    UPDATE_INFO_INNER_VERSION = 0,
    UPDATE_INFO_VERSION_BLOCK = 20,
    UPDATE_INFO_USAGE = 30,
};

struct UpdateRequest {
    uint16_t UpdateType;
    uint16_t InfoAction;
    uint16_t TransType;
    uint16_t ForceFlag;
    int16_t RebootFlag;
    int16_t DebugFlag;
    uint16_t PathFlag;
    uint16_t CheckFlag;
    int16_t FixFlag;
    int16_t FixValue;
    char remote[32];
    char user[32];
    char password[32];
    char path[512];
    char url[256];
};

// Size of the unrecognised-word text the driver owns.
constexpr unsigned UPDATE_UNKNOWN_WORDS_SIZE = 512;
