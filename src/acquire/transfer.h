// The ways a package reaches the device, one row each: every stage that
// depends on the transfer (command line, fetching, worker, relocation, the
// start line's redaction) reads this table, so a new kind is one row.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The command that fetches a file, and its text for the log (password
// masked).
struct TransferCommand {
    std::vector<std::string> argv;
    std::string logText;
};

// The request's log-in for a transfer.
struct TransferLogin {
    const char* remote;
    const char* user;
    const char* password;
};

// Where the command line puts the word's value.
enum class TransferValue : uint8_t {
    Remote, // the server address
    Path,   // a local directory: PathFlag 1 and RebootFlag 1 as well
    Url,    // a download address, an address in the log even without a scheme
};

struct TransferRow {
    const char* word; // the protocol word of the command line
    uint16_t transType;
    TransferValue value;
    int minArgc; // the count rule of a run starting with word (argc counts the program name)
    int maxArgc;
    bool needsRemote; // UPDATE_CheckRemote wants a dotted address in remote
    // The command fetching remoteName into localFile; nullptr for a transfer
    // run by no tool. A tool writes the package path and needs the memory of
    // the daemons, which the worker stops first (UPDATE_IsFileTransfer).
    void (*build)(const TransferLogin& login, const char* remoteName, const char* localFile, TransferCommand* cmd);
    bool fetchesSignature; // the tool fetches remoteName + ".sig" as well
    // The download into the package path (its own signature included);
    // nullptr for the others.
    int (*download)(const char* url);
    const char* help; // the text of the usage line
};

// Every transfer, in the order of the usage text.
std::span<const TransferRow> UPDATE_Transfers();

// The row serving a TransType code (the reserved codes as their kinds), or
// nullptr for a code no transfer has.
const TransferRow* UPDATE_FindTransfer(uint16_t transType);

// The row of a protocol word, or nullptr.
const TransferRow* UPDATE_FindTransferWord(const char* word);

// A tool fetches the package into the package path, the daemons stopped
// first: the rows with a command.
bool UPDATE_IsFileTransfer(uint16_t transType);
