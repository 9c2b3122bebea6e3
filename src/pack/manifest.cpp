/*
 * Parses a line-based manifest of "key = value" pairs and [row N] sections into a PackManifest.
 * Read takes the lines in order: keys before the first section go to TopKey, later ones to RowKey,
 * which fills the row that Section last selected. Limits of a single value are checked as its line
 * is read; limits that depend on several values wait for Finish. The first problem ends the run
 * through Fail, so the manifest may be left partly filled when the result is false.
 */
#include "pack/manifest.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "pack/pack.h"

namespace {

constexpr size_t PACK_COMPAT_MAX_ENTRIES = 64;

// Also strips a trailing '\r', so manifests with CRLF line ends read the same. Text of blanks
// alone gives an empty string.
std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Decimal or 0x-prefixed hexadecimal, all of it, within 32 bits. A leading 0
// is decimal: engineers do not mean octal.
bool ParseUint32(const std::string& s, uint32_t* value)
{
    // "0x10" gives 16 and "010" gives 10. A bare "0x" is too short to count as hexadecimal, so its
    // 'x' fails the decimal digit check below.
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    std::string digits = hex ? s.substr(2) : s;
    if (digits.empty()) return false;
    // strtoull itself would accept leading spaces, a sign or a second 0x, and would wrap "-1" to a
    // huge number, so every character is checked first.
    for (unsigned char c : digits) {
        if (!(hex ? isxdigit(c) : isdigit(c))) return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(digits.c_str(), &end, hex ? 16 : 10);
    // errno catches numbers beyond 64 bits; the comparison catches the rest, such as 4294967296.
    // *value is left untouched on failure.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Serves one Read call: line counter, current row and seen keys start fresh with the object and
// are not reset. It keeps the path and output pointers it is given, so both must outlive it.
class ManifestReader {
public:
    ManifestReader(const char* path, PackManifest* out) : m_path(path), m_out(out) {}
    bool Read();

private:
    bool Fail(int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    bool CheckText(const std::string& value, size_t width, const char* what);
    bool TopKey(const std::string& key, const std::string& value);
    bool RowKey(const std::string& key, const std::string& value);
    bool Section(const std::string& text);
    bool Finish();

    const char* m_path;
    PackManifest* m_out;
    int m_line = 0;
    int m_row = -1; // the [row N] section being read, -1 before the first
    std::map<std::string, int> m_seen; // key (with its section) -> first line
    bool m_hasRowCount = false;
    int m_rowCountLine = 0;
    // Has a slot for every possible row from the start, so sections may come in any order; Finish
    // copies out the part in use.
    std::vector<PackRowSpec> m_rows = std::vector<PackRowSpec>(PACK_MAX_ROWS);
};

bool ManifestReader::Fail(int line, const char* fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (line > 0) {
        PACK_Error("%s:%d: %s", m_path, line, text);
    } else {
        PACK_Error("%s: %s", m_path, text);
    }
    return false;
}

// Checks a text that will be stored in a field of the package. The width counts bytes, without a
// terminating NUL.
bool ManifestReader::CheckText(const std::string& value, size_t width, const char* what)
{
    if (value.size() > width) {
        return Fail(m_line, "%s is %zu characters, at most %zu fit", what, value.size(), width);
    }
    // A '$' inside a value would split it in two and shift the fields after it when the joined
    // text is read back.
    if (value.find('$') != std::string::npos) return Fail(m_line, "%s contains '$', the field separator", what);
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f) return Fail(m_line, "%s contains a control character", what);
    }
    return true;
}

bool ManifestReader::TopKey(const std::string& key, const std::string& value)
{
    if (key == "inner-version") {
        m_out->innerVersion = value;
        return CheckText(value, PACK_INNER_WIDTH, "inner-version");
    }
    if (key == "reserved") {
        m_out->reserved = value;
        return CheckText(value, PACK_RESERVED_WIDTH, "reserved");
    }
    if (key == "public-version") {
        m_out->publicVersion = value;
        return CheckText(value, PACK_PUBLIC_WIDTH, "public-version");
    }
    if (key == "compatible") {
        if (value.empty()) return Fail(m_line, "empty compatible entry");
        // Tested before the push, so the 64th entry is accepted and the 65th refused.
        if (m_out->compatible.size() == PACK_COMPAT_MAX_ENTRIES) {
            return Fail(m_line, "more than %zu compatible entries (the updater examines only the first %zu)",
                        PACK_COMPAT_MAX_ENTRIES, PACK_COMPAT_MAX_ENTRIES);
        }
        m_out->compatible.push_back(value);
        return CheckText(value, UPDATE_COMPAT_FIELD_SIZE - 1, "compatible entry");
    }
    if (key == "rows") {
        uint32_t n = 0;
        if (!ParseUint32(value, &n) || n == 0 || n > PACK_MAX_ROWS) {
            return Fail(m_line, "rows = %s: a count from 1 to %zu (the table must fit in the header)", value.c_str(),
                        PACK_MAX_ROWS);
        }
        m_out->rowCount = n;
        m_hasRowCount = true;
        m_rowCountLine = m_line;
        return true;
    }
    return Fail(m_line, "unknown key '%s'", key.c_str());
}

bool ManifestReader::RowKey(const std::string& key, const std::string& value)
{
    PackRowSpec& row = m_rows[static_cast<size_t>(m_row)];
    if (key == "name") {
        row.name = value;
        if (value.empty()) return Fail(m_line, "empty name");
        return CheckText(value, PACK_NAME_MAX, "name");
    }
    if (key == "file") {
        if (value.empty()) return Fail(m_line, "empty file");
        std::filesystem::path file(value);
        // With the manifest at cfg/fw.txt, "img/a.bin" becomes cfg/img/a.bin, whatever the working
        // directory. An absolute path is kept. Whether the image exists is not checked here.
        if (file.is_relative()) file = std::filesystem::path(m_path).parent_path() / file;
        row.file = file.string();
        return true;
    }
    if (key == "flash-offset") {
        if (!ParseUint32(value, &row.flashOffset)) {
            return Fail(m_line, "flash-offset = %s: a 32-bit number (decimal or 0x hexadecimal)", value.c_str());
        }
        return true;
    }
    return Fail(m_line, "unknown key '%s' in [row %d]", key.c_str(), m_row);
}

bool ManifestReader::Section(const std::string& text)
{
    std::string inner = Trim(text.substr(1, text.size() - 2));
    uint32_t index = 0;
    // "[row 2]" leaves "row 2", then "2" after the prefix. The blank is required, so "[row2]" and
    // "[rows 2]" are refused. The size test comes before inner[3] is read.
    if (inner.compare(0, 3, "row") != 0 || inner.size() < 4 || (inner[3] != ' ' && inner[3] != '\t') ||
        !ParseUint32(Trim(inner.substr(3)), &index)) {
        return Fail(m_line, "unknown section %s (sections are [row N])", text.c_str());
    }
    if (index >= PACK_MAX_ROWS) {
        return Fail(m_line, "row %u is beyond the table (rows 0 to %zu fit in the header)", index, PACK_MAX_ROWS - 1);
    }
    PackRowSpec& row = m_rows[index];
    // A section cannot be reopened later, so all keys of a row stand together under its one
    // header.
    if (row.present) return Fail(m_line, "[row %u] given twice (first on line %d)", index, row.line);
    row.present = true;
    row.line = m_line;
    m_row = static_cast<int>(index);
    return true;
}

bool ManifestReader::Finish()
{
    // An empty inner-version is accepted as long as the key is there; public-version must have
    // text. reserved may be missing and then stays empty.
    if (m_seen.count("inner-version") == 0) return Fail(0, "no inner-version");
    if (m_seen.count("public-version") == 0) return Fail(0, "no public-version");
    if (m_out->publicVersion.empty()) return Fail(m_seen["public-version"], "empty public-version");
    if (m_out->compatible.empty()) return Fail(0, "no compatible entry");

    // The 3 counts the '$' after each of the three fields. The CRC is not known yet, so its
    // longest form of 10 digits is assumed. The comparison is >= because one byte of the field is
    // kept for the NUL.
    size_t versionLength = m_out->innerVersion.size() + m_out->reserved.size() + m_out->publicVersion.size() + 3 +
                           PACK_CRC_MAX_DIGITS;
    if (versionLength >= UPDATE_VERSION_FIELD_SIZE) {
        return Fail(0,
                    "the version text (inner-version$reserved$public-version$ and %zu CRC digits) would be %zu "
                    "characters, at most %zu fit",
                    PACK_CRC_MAX_DIGITS, versionLength, UPDATE_VERSION_FIELD_SIZE - 1);
    }
    // One separator between neighbours: entries of 5 and 7 characters need 1 + 12 = 13. The list
    // is known to be non-empty here, so the subtraction cannot wrap.
    size_t compatLength = m_out->compatible.size() - 1;
    for (const std::string& entry : m_out->compatible) compatLength += entry.size();
    if (compatLength >= UPDATE_COMPAT_FIELD_SIZE) {
        return Fail(0, "the compatibility list ('$'-separated) would be %zu characters, at most %zu fit", compatLength,
                    UPDATE_COMPAT_FIELD_SIZE - 1);
    }

    size_t highest = 0;
    bool any = false;
    for (size_t i = 0; i < PACK_MAX_ROWS; ++i) {
        PackRowSpec& row = m_rows[i];
        if (!row.present) continue;
        if (row.file.empty()) return Fail(row.line, "[row %zu] has no file", i);
        // Without a name key the row takes the last part of its image path, so img/a.bin is named
        // a.bin.
        if (row.name.empty()) {
            row.name = std::filesystem::path(row.file).filename().string();
            if (row.name.size() > PACK_NAME_MAX) {
                return Fail(row.line, "[row %zu]: the file name is longer than %zu characters; give a name", i,
                            PACK_NAME_MAX);
            }
        }
        if (m_hasRowCount && i >= m_out->rowCount) {
            return Fail(row.line, "[row %zu] is beyond rows = %zu (line %d)", i, m_out->rowCount, m_rowCountLine);
        }
        highest = i;
        any = true;
    }
    if (!any) return Fail(0, "no [row N] section: a package needs at least one image");
    // Sections 0 and 3 alone give 4 rows, with 1 and 2 kept as entries that are not present. An
    // explicit rows value can add further absent rows at the end. Either way the count stays
    // within PACK_MAX_ROWS, so the copy below stays inside m_rows.
    if (!m_hasRowCount) m_out->rowCount = highest + 1;
    m_out->rows.assign(m_rows.begin(), m_rows.begin() + static_cast<std::ptrdiff_t>(m_out->rowCount));
    return true;
}

bool ManifestReader::Read()
{
    std::ifstream in(m_path);
    if (!in) return Fail(0, "cannot open: %s", strerror(errno));
    for (std::string raw; std::getline(in, raw);) {
        ++m_line;
        std::string text = Trim(raw);
        // '#' starts a comment only at the beginning of a line; after a value it is part of that
        // value.
        if (text.empty() || text[0] == '#') continue;
        if (text.front() == '[' && text.back() == ']') {
            if (!Section(text)) return false;
            continue;
        }
        // Splits at the first '=', so a value may itself contain '='.
        size_t eq = text.find('=');
        if (eq == std::string::npos) return Fail(m_line, "expected 'key = value' or '[row N]'");
        std::string key = Trim(text.substr(0, eq));
        std::string value = Trim(text.substr(eq + 1));
        // The row prefix lets each row have its own "name" or "file": in row 2 the entry is "row 2
        // name". compatible is left out below because repeating it is how the list is built.
        std::string seenKey = (m_row < 0 ? "" : "row " + std::to_string(m_row) + " ") + key;
        if (key != "compatible") {
            auto [it, fresh] = m_seen.emplace(seenKey, m_line);
            if (!fresh) return Fail(m_line, "'%s' given twice (first on line %d)", key.c_str(), it->second);
        }
        if (!(m_row < 0 ? TopKey(key, value) : RowKey(key, value))) return false;
    }
    // getline stops the same way at the end of the file and on a read error; without this test a
    // manifest cut short by an error could pass as complete.
    if (in.bad()) return Fail(0, "read error: %s", strerror(errno));
    return Finish();
}

} // namespace

bool PACK_ReadManifest(const char* pszManifest, PackManifest* manifest)
{
    *manifest = PackManifest();
    return ManifestReader(pszManifest, manifest).Read();
}
