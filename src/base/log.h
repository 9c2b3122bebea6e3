// The update log: one timestamped record per message in /var/log/update.log,
// echoed on the console. UPDATE_LOG_FILE writes the record only.
#pragma once
#include <ctime>

#define UPDATE_LOG_PATH "/var/log/update.log"

void UPDATE_LogRecord(int echo, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define UPDATE_LOG(...) UPDATE_LogRecord(1, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define UPDATE_LOG_FILE(...) UPDATE_LogRecord(0, __FILE_NAME__, __LINE__, __VA_ARGS__)

// Opens UPDATE_LOG_PATH ("a+"), closing an open stream first. On failure
// prints "Open log file %s failed\n" and the run goes on with the console only.
void UPDATE_OpenLog();
// The same for another path; tests use it outside the recorder.
void UPDATE_OpenLogAt(const char* path);
void UPDATE_CloseLog();
bool UPDATE_LogIsOpen();

// The clock that stamps records; nullptr restores time().
using UpdateClock = time_t (*)();
void UPDATE_SetLogClock(UpdateClock clock);
