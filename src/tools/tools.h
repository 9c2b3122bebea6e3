// The flashcp and flash_eraseall applets and the fail-and-exit helpers they
// share. The applets run as their own process and report only on standard
// output and standard error: every failure is one line on standard error and
// exit status 1, never an entry in the update log.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

// Applet entry routines: argv[0] is the applet's own name.
int TOOL_Flashcp(int argc, char* argv[]);
int TOOL_FlashEraseall(int argc, char* argv[]);

struct FlashcpOptions {
    uint32_t fileOffset;  // -g
    uint32_t fileLength;  // -l, 0: the whole source file
    uint32_t flashOffset; // -o
    const char* source;   // first operand, nullptr when missing
    const char* device;   // second operand, nullptr when missing
};

// Parses flashcp's options ":hg:l:o:" and operands; prints the usage line and
// exits with 1 on -h, an unknown option or a missing option argument.
FlashcpOptions TOOL_ParseFlashcpOptions(int argc, char* argv[]);

// Closes its descriptor when the applet returns; on a failure the process
// exit releases it.
class ToolFd {
public:
    explicit ToolFd(int fd) : m_fd(fd) {}
    ToolFd(const ToolFd&) = delete;
    ToolFd& operator=(const ToolFd&) = delete;
    ~ToolFd();
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Fail-and-exit helpers. A null path counts as an empty one.
int TOOL_OpenOrDie(const char* path, int flags);
void TOOL_SeekOrDie(int fd, unsigned long offset);
ssize_t TOOL_ReadRetry(int fd, void* buf, size_t n);
ssize_t TOOL_ReadFull(int fd, void* buf, size_t n);
void TOOL_ReadExact(int fd, void* buf, size_t n);
ssize_t TOOL_WriteRetry(int fd, const void* buf, size_t n);
ssize_t TOOL_WriteFull(int fd, const void* buf, size_t n);
std::vector<unsigned char> TOOL_AllocOrDie(size_t n);
int TOOL_IoctlOrDie(int fd, unsigned long request, void* arg);
