/*
 * Keeps three version texts in static buffers; the setters copy into them and the getters return
 * pointers to them, so a pointer taken earlier shows whatever a later set or reset stores.
 */
#include "package/running_versions.h"

#include "base/text.h"
#include "package/running.h"

namespace {
// Static storage starts zeroed, so each text is empty until set.
char g_runningPub[UPDATE_VERSION_TEXT_SIZE];
char g_runningInner[UPDATE_VERSION_TEXT_SIZE];
char g_imagePub[UPDATE_VERSION_TEXT_SIZE];
} // namespace

const char* UPDATE_RunningPubVersion()
{
    return g_runningPub;
}

const char* UPDATE_RunningInnerVersion()
{
    return g_runningInner;
}

const char* UPDATE_ImagePubVersion()
{
    return g_imagePub;
}

void UPDATE_SetRunningVersions(const char* pubVersion, const char* innerVersion)
{
    UPDATE_CopyText(g_runningPub, pubVersion);
    UPDATE_CopyText(g_runningInner, innerVersion);
}

void UPDATE_SetImagePubVersion(const char* pubVersion)
{
    UPDATE_CopyText(g_imagePub, pubVersion);
}

void UPDATE_ResetRunningVersions()
{
    g_runningPub[0] = '\0';
    g_runningInner[0] = '\0';
    g_imagePub[0] = '\0';
}
