#include "custom/custom_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "custom/language.h"
#include "custom/manuinfo.h"
#include "custom/zip_listing.h"
#include "base/log.h"
#include "base/owners.h"
#include "base/runner.h"

namespace {
constexpr const char* kOemEntryDir = "oem";
// The files of /tmp/oem that the steps apply, the only entries extracted.
constexpr const char* kUsedNames[] = {"manuinfo.txt", "cfginfo.txt", UPDATE_LOGO_NAME, UPDATE_RES_NAME};
// The update's own files in /tmp, refused as top-level entries also when
// they are not there yet.
constexpr const char* kUpdaterFiles[] = {UPDATE_PACKAGE_PATH,   UPDATE_SIGNATURE_PATH,     UPDATE_UPDATER_PATH,
                                         UPDATE_CUSTOM_ZIP_PATH, UPDATE_CFGINFO_PATH,       UPDATE_RAM_COPY_PATH,
                                         UPDATE_RATE_PATH,       UPDATE_DOWNLOAD_STAT_PATH, UPDATE_PS_RESULT_PATH};
constexpr uint64_t kBlock = 512; // the shell's unit of ulimit -f

std::string OemFile(const char* pszName)
{
    return std::string(UPDATE_OEM_DIR) + "/" + pszName;
}

// A file of the archive that is a symbolic link would hand the device
// programs whatever file of the device it names.
bool RefusedLink(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    UPDATE_LOG_FILE("%s is a symbolic link, not applied.", path.c_str());
    return true;
}

int FlashTool(const std::string& file)
{
    std::vector<std::string> cmd{"flash_tool", "w", file};
    UPDATE_LOG_FILE("%s", UPDATE_JoinWords(cmd).c_str());
    return UPDATE_RunArgv(cmd);
}

// A directory of /tmp that only this process's user can reach, removed with
// everything in it at the end of the scope.
class PrivateDir {
public:
    PrivateDir() : path_("/tmp/customXXXXXX")
    {
        if (mkdtemp(path_.data()) == nullptr) path_.clear();
    }
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    ~PrivateDir()
    {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

bool IsUpdaterFile(const std::string& name)
{
    for (const char* path : kUpdaterFiles) {
        if (name == strrchr(path, '/') + 1) return true;
    }
    return false;
}

// Why the entry is refused; empty when it is not. Under /tmp, as the archive
// was once extracted, a top-level entry would replace what is there.
std::string EntryFault(const ZipEntry& e)
{
    if (e.link) return "is a symbolic link";
    if (e.name.empty() || e.name.find('\0') != std::string::npos || e.name.find('\\') != std::string::npos) {
        return "has a name unzip may read otherwise";
    }
    if (e.name[0] == '/') return "leaves the directory";
    std::string first;
    for (size_t at = 0; at <= e.name.size();) {
        size_t end = e.name.find('/', at);
        if (end == std::string::npos) end = e.name.size();
        std::string part = e.name.substr(at, end - at);
        if (part == "..") return "leaves the directory";
        if (first.empty() && !part.empty() && part != ".") first = part;
        at = end + 1;
    }
    struct stat st {};
    if (!first.empty() && first != kOemEntryDir &&
        (IsUpdaterFile(first) || lstat((UPDATE_TMP_DIR + first).c_str(), &st) == 0)) {
        return "would replace " + (UPDATE_TMP_DIR + first);
    }
    return std::string();
}

// Checks every entry of the listing and finds the used ones (*present, in
// the order of kUsedNames). Empty, or why the archive is refused.
std::string ListingFault(const std::vector<ZipEntry>& entries, std::vector<const char*>* present)
{
    present->clear();
    for (const char* used : kUsedNames) {
        const std::string name = std::string(kOemEntryDir) + "/" + used;
        int seen = 0;
        for (const ZipEntry& e : entries) seen += e.name == name ? 1 : 0;
        if (seen > 1) return "entry " + name + " appears " + std::to_string(seen) + " times";
        if (seen == 1) present->push_back(used);
    }
    for (const ZipEntry& e : entries) {
        std::string fault = EntryFault(e);
        if (!fault.empty()) return "entry " + e.name + " " + fault;
    }
    return std::string();
}

int Refused(const char* pszArchive, const std::string& why)
{
    UPDATE_LOG_FILE("custom file %s refused: %s, customisation skipped.", pszArchive, why.c_str());
    return -1;
}

// One entry into dir, with the files it writes held to allowance bytes (the
// shell's file size limit, in its blocks): what a listing claims may be a lie.
int ExtractEntry(const char* pszArchive, const std::string& entry, const std::string& dir, uint64_t allowance)
{
    std::vector<std::string> shown{"unzip", "-o", pszArchive, entry, "-d", dir};
    UPDATE_LOG_FILE("%s .", UPDATE_JoinWords(shown).c_str());
    // unzip asks on its standard input before replacing a file; the update
    // has nobody to answer, so it reads nothing. The values stay arguments of
    // their own, never shell text.
    std::vector<std::string> cmd{"sh", "-c", "ulimit -f \"$1\" && exec unzip -o \"$2\" \"$3\" -d \"$4\" </dev/null",
                                 "unzip", std::to_string(allowance / kBlock), pszArchive, entry, dir};
    return UPDATE_RunArgv(cmd);
}

bool OwnClosedDir(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// /tmp/oem as a directory of this user's that nobody else can write: what
// was there otherwise (a link, another user's directory) is removed first.
bool PrepareOemDir()
{
    struct stat st {};
    if (lstat(UPDATE_OEM_DIR, &st) == 0 && !OwnClosedDir(st)) {
        UPDATE_LOG_FILE("%s is not the update's own directory, made again.", UPDATE_OEM_DIR);
        std::error_code ignored;
        std::filesystem::remove_all(UPDATE_OEM_DIR, ignored);
    }
    if (mkdir(UPDATE_OEM_DIR, 0755) != 0 && errno != EEXIST) {
        UPDATE_LOG_FILE("mkdir %s failed: %s, customisation skipped.", UPDATE_OEM_DIR, strerror(errno));
        return false;
    }
    if (lstat(UPDATE_OEM_DIR, &st) != 0 || !OwnClosedDir(st)) {
        UPDATE_LOG_FILE("%s is not the update's own directory, customisation skipped.", UPDATE_OEM_DIR);
        return false;
    }
    return true;
}
} // namespace

int UPDATE_LoadCustom(const char* pszArchive)
{
    PrivateDir dir;
    if (dir.path().empty()) {
        UPDATE_LOG_FILE("no private directory for %s: %s, customisation skipped.", pszArchive, strerror(errno));
        return -1;
    }

    std::vector<ZipEntry> entries;
    std::string why;
    ZipListingResult listed = ZipListingResult::NotZip;
    {
        UniqueFd fd(open(pszArchive, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd) {
            listed = UPDATE_ReadZipListing(fd.get(), UPDATE_CUSTOM_MAX_ENTRIES, UPDATE_CUSTOM_MAX_EXPANDED, &entries,
                                           &why);
        }
    }
    if (listed == ZipListingResult::NotZip) {
        // unzip says what is wrong with it, and its result is the answer.
        std::vector<std::string> listCmd{"unzip", "-qq", "-l", pszArchive};
        UPDATE_LOG_FILE("%s .", UPDATE_JoinWords(listCmd).c_str());
        int iRet = UPDATE_RunArgv(listCmd);
        if (iRet == 0) return Refused(pszArchive, "its listing cannot be read");
        UPDATE_LOG_FILE("tar file %s failed.", pszArchive);
        return iRet;
    }
    if (listed == ZipListingResult::Refused) return Refused(pszArchive, why);
    std::vector<const char*> present;
    why = ListingFault(entries, &present);
    if (!why.empty()) return Refused(pszArchive, why);

    uint64_t extracted = 0;
    for (const char* name : present) {
        const std::string entry = std::string(kOemEntryDir) + "/" + name;
        const uint64_t allowance = (UPDATE_CUSTOM_MAX_EXPANDED - extracted) / kBlock * kBlock;
        int iRet = ExtractEntry(pszArchive, entry, dir.path(), allowance);
        struct stat st {};
        bool made = lstat((dir.path() + "/" + entry).c_str(), &st) == 0;
        // Stopped at the limit, not by a fault of its own.
        if (made && static_cast<uint64_t>(st.st_size) >= allowance && iRet != 0) {
            return Refused(pszArchive, "expands to more than " + std::to_string(UPDATE_CUSTOM_MAX_EXPANDED) + " bytes");
        }
        if (iRet != 0) {
            UPDATE_LOG_FILE("tar file %s failed.", pszArchive);
            return iRet;
        }
        if (!made || !S_ISREG(st.st_mode)) return Refused(pszArchive, "entry " + entry + " is no regular file");
        extracted += static_cast<uint64_t>(st.st_size);
    }

    if (!PrepareOemDir()) return -1;
    for (const char* name : present) {
        const std::string from = dir.path() + "/" + kOemEntryDir + "/" + name;
        const std::string to = OemFile(name);
        // The archive's own modes are not kept: nobody else may change a
        // file before loadtools or flash_tool reads it.
        if (chmod(from.c_str(), 0644) != 0 || rename(from.c_str(), to.c_str()) != 0) {
            UPDATE_LOG_FILE("mv %s %s failed: %s, customisation skipped.", from.c_str(), to.c_str(), strerror(errno));
            return -1;
        }
    }

    std::string manuInfo = OemFile("manuinfo.txt");
    std::string cfgInfo = OemFile("cfginfo.txt");
    if (RefusedLink(manuInfo) || UPDATE_LoadManuInfo(manuInfo.c_str()) != 0)
        UPDATE_LOG_FILE("UPDATE_LoadManuInfo failed.");
    if (RefusedLink(cfgInfo) || UPDATE_LoadCfgInfo(cfgInfo.c_str()) != 0) UPDATE_LOG_FILE("UPDATE_LoadCfgInfo failed.");
    if (UPDATE_LoadLogoFile(UPDATE_LOGO_NAME) != 0) UPDATE_LOG_FILE("UPDATE_LoadLogoFile %s failed.", UPDATE_LOGO_NAME);
    // The logo's message for the resources too: the device's readers expect this wording as it stands.
    if (UPDATE_LoadResFile(UPDATE_RES_NAME) != 0) UPDATE_LOG_FILE("UPDATE_LoadLogoFile %s failed.", UPDATE_RES_NAME);
    return 0;
}

int UPDATE_LoadLogoFile(const char* pszName)
{
    std::string source = OemFile(pszName);
    if (RefusedLink(source)) return -1;
    if (access(source.c_str(), F_OK) != 0) return 0;
    // A logo left in /tmp from before must not be written in its place.
    std::vector<std::string> mv{"mv", source, UPDATE_TMP_DIR};
    int iRet = UPDATE_RunArgv(mv);
    if (iRet != 0) {
        UPDATE_LOG_FILE("%s failed.", UPDATE_JoinWords(mv).c_str());
        return iRet;
    }
    return FlashTool(std::string(UPDATE_TMP_DIR) + pszName);
}

int UPDATE_LoadResFile(const char* pszName)
{
    std::string source = OemFile(pszName);
    if (RefusedLink(source)) return -1;
    if (access(source.c_str(), F_OK) != 0) return 0;
    std::string archive = std::string(UPDATE_TMP_DIR) + UPDATE_RES_ARCHIVE_NAME;
    // Whatever is in its place (a link tar would write through, a file
    // someone else may change) is removed, and the archive made anew by this
    // process, so tar writes into a file of its own.
    std::error_code ignored;
    std::filesystem::remove_all(archive, ignored);
    UniqueFd made(open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made || made.reset() != 0) {
        UPDATE_LOG_FILE("failed to create %s: %s", archive.c_str(), strerror(errno));
        return -1;
    }
    std::vector<std::string> tar{"tar", "zcvf", archive, pszName};
    int iRet = UPDATE_RunArgv(tar, UPDATE_OEM_DIR);
    if (iRet != 0) {
        UPDATE_LOG_FILE("%s failed.", UPDATE_JoinWords(tar).c_str());
        return iRet;
    }
    return FlashTool(archive);
}
