// Fixed places of the simulated recorder, shared by the launcher's tools, the
// device's programs and the preloaded flash library.
#pragma once

// The launcher's notes inside the device.
#define SIM_RUN_DIR "/run/recorder"
// The normalized profile (see recorder-profile).
#define SIM_PROFILE_CONF SIM_RUN_DIR "/profile.conf"
// A link to the state directory.
#define SIM_STATE_LINK SIM_RUN_DIR "/state"
// The device's own /proc entries, shown as /proc/NAME.
#define SIM_DEVICE_PROC SIM_RUN_DIR "/proc"
// Debian's BusyBox, behind the device's /bin/busybox dispatcher.
#define SIM_REAL_BUSYBOX SIM_RUN_DIR "/busybox"
