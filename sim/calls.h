// Calls of the device's programs, recorded in the state directory: one line
// per call in calls/PROGRAM, the words joined by single blanks.
#pragma once

// Appends the line of WORDS (NULL-terminated) to STATE/calls/PROGRAM and
// returns the call's number, counted from 1; -1 with errno when it cannot.
// Works through the kernel directly, so the flash library may use it too.
int SimRecordCall(const char* state, const char* program, const char* const* words);
