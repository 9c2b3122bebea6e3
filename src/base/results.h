// The failure codes a run reports (UPDATE_ReportFailure, the updater's
// results). Kept as ints: the device's readers compare the numbers.
#pragma once

enum : int {
    UPDATE_RESULT_FAILED = -1,
    // The package is not newer than the running firmware, or the running
    // version cannot be read.
    UPDATE_RESULT_NOT_NEWER = -2,
    UPDATE_RESULT_BOARD_MISMATCH = -3,
    // The package's CRC or signature does not hold, or its rows leave the file.
    UPDATE_RESULT_DAMAGED = -4,
    // The watchdog saw no progress for its stall limit.
    UPDATE_RESULT_STALLED = -5,
};
