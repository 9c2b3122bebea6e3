// info and verify: what a package holds, and whether it holds together.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pack/pack.h"
#include "pack/pack_index.h"
#include "pack/signer.h"
#include "package/auth.h"
#include "package/proved_package.h"
#include "base/owners.h"

namespace {

const char* const INFO_USAGE =
    "Usage: update-pack info [--json] PACKAGE\n"
    "Shows the header of PACKAGE (version text fields, compatibility list,\n"
    "sub-image count), every row of its table, whether its CRC holds and\n"
    "whether a signature PACKAGE.sig lies beside it (verify checks it), its\n"
    "signer (a CMS signature's certificate: subject, issuer, serial, validity\n"
    "and the SHA-256 fingerprint of its key; a raw signature names none), and\n"
    "the index PACKAGE.idx when one lies beside it.\n"
    "  --json   the same as one JSON object\n";

const char* const VERIFY_USAGE =
    "Usage: update-pack verify [--key PUBLIC.pem] [--trust DIR] PACKAGE\n"
    "Checks the sub-image table, the package CRC against the CRC field of the\n"
    "version text and, with --key, the signature PACKAGE.sig against the public\n"
    "key, as the updater does. With --trust, the signature is checked as the\n"
    "updater checks it against its trust store, DIR laid out like the device's\n"
    "(keys/, ca/, crl/, revoked-keys; --key then stands for the single package\n"
    "key beside it). An index PACKAGE.idx beside it is checked too: it names\n"
    "this package, its chunks match and, with --key or --trust,\n"
    "PACKAGE.idx.sig holds. Exit status 0 only when every check made holds.\n";

// One table row as info shows it. A row with problems is still listed, and an absent row has none.
struct RowView {
    size_t index;
    SubImageEntry entry;
    bool absent;
    std::vector<std::string> problems;
};

// Covers the rows decoded from the header, which can be fewer than its count; CountProblem reports
// that difference.
std::vector<RowView> DescribeRows(const PackHeaderView& header)
{
    std::vector<RowView> rows;
    for (size_t i = 0; i < header.rows.size(); ++i) {
        const SubImageEntry& e = header.rows[i];
        RowView row{i, e, e.length == 0, {}};
        // A row of length 0 holds no data, so its offset is not judged.
        if (!row.absent) {
            if (e.offset < UPDATE_HEADER_SIZE) row.problems.push_back("starts inside the header");
            // In 32 bits the end could wrap and pass: offset 0xFFFFFF00 with length 0x200 ends at
            // 0x100000100, not at 0x100.
            uint64_t end = static_cast<uint64_t>(e.offset) + e.length;
            if (end > header.fileSize) {
                // In a file of 6500 bytes, a row at offset 5000 with length 2000 ends at 7000, so
                // 500 bytes past the end.
                row.problems.push_back("ends " + std::to_string(end - header.fileSize) +
                                       " bytes past the end of the file");
            }
        }
        rows.push_back(row);
    }
    return rows;
}

// Splits at each $ and keeps empty entries: a$b gives two, a$ gives a and an empty one.
std::vector<std::string> CompatEntries(const std::string& text)
{
    std::vector<std::string> entries;
    size_t start = 0;
    // The text never changes, so this condition only keeps an empty text from giving one empty
    // entry; the break after the last entry ends the loop.
    while (!text.empty()) {
        size_t end = text.find('$', start);
        entries.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return entries;
}

// An empty result means the count is fine, which includes a count of exactly PACK_MAX_ROWS. Both
// outputs test for that.
std::string CountProblem(uint32_t count)
{
    if (count == 0) return "no sub-image: the updater refuses the package";
    if (count > PACK_MAX_ROWS) {
        return "the table of " + std::to_string(count) + " rows reaches past the header; only the first " +
               std::to_string(PACK_MAX_ROWS) + " are shown";
    }
    return std::string();
}

// Bytes outside printable ASCII as \u00XX escapes (the code points
// U+0000..U+00FF) and the backslash doubled, so that no header byte reaches a
// terminal as it is and any header gives valid JSON; quote is escaped too
// when the text goes inside quotes.
std::string Escape(const std::string& s, char quote)
{
    std::string out;
    for (unsigned char c : s) {
        // The test of quote matters for plain output: there quote is the NUL character, and
        // without the test a NUL in the text would match it and be written raw.
        if (c == '\\' || (quote != '\0' && c == static_cast<unsigned char>(quote))) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // The escape takes six characters and the terminating NUL, so eight bytes are enough.
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The surrounding quotes are added here, so callers put the result into the output as it is.
std::string Json(const std::string& s)
{
    return "\"" + Escape(s, '"') + "\"";
}

// A text of the package (or a path) for the plain output.
std::string Shown(const std::string& s)
{
    return Escape(s, '\0');
}

// Gives ["a", "b"] for two items and [] for none.
std::string JsonList(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + Json(items[i]);
    return out + "]";
}

// What stat tells about the signature file. size stays 0 when the file is not there, so present
// has to be asked first.
struct SignatureView {
    std::string path;
    bool present = false;
    long long size = 0;
};

SignatureView LookForSignature(const char* pszBinFile)
{
    SignatureView sig;
    sig.path = UPDATE_SignaturePath(pszBinFile);
    struct stat st {};
    if (stat(sig.path.c_str(), &st) == 0) {
        sig.present = true;
        sig.size = static_cast<long long>(st.st_size);
    }
    return sig;
}

// The words both outputs use. A file of exactly UPDATE_SIGNATURE_MAX_SIZE bytes still counts as
// present.
std::string SignatureState(const SignatureView& sig)
{
    if (!sig.present) return "missing";
    if (sig.size > static_cast<long long>(UPDATE_SIGNATURE_MAX_SIZE)) return "too large";
    return "present";
}

// null stands for no index at all. An index that could not be read gives an object with its
// problem text, and the figures beside it then say nothing about its content.
std::string IndexJson(const PackIndexView& view)
{
    if (!view.present) return "null";
    return "{\"path\": " + Json(view.path) + ", \"problem\": " + (view.problem.empty() ? "null" : Json(view.problem)) +
           ", \"chunks\": " + std::to_string(view.chunks) + ", \"averageSize\": " + std::to_string(view.averageSize) +
           ", \"signature\": " + (view.signaturePresent ? "true" : "false") + "}";
}

// Prints everything but the index, which PACK_Info adds after it. Package texts go through Shown;
// the CRC is computed by the caller, so nothing here reads the package.
void PrintText(const char* pszBinFile, const PackHeaderView& header, const PackVersionFields& fields,
               const std::vector<RowView>& rows, uint32_t crc, const SignatureView& sig)
{
    printf("package         %s\n", Shown(pszBinFile).c_str());
    printf("size            %llu bytes\n", static_cast<unsigned long long>(header.fileSize));
    printf("version text    %s\n", Shown(header.versionText).c_str());
    printf("inner version   %s\n", Shown(fields.inner).c_str());
    printf("reserved        %s\n", Shown(fields.reserved).c_str());
    printf("public version  %s\n", Shown(fields.pub).c_str());
    if (fields.hasCrc) {
        printf("CRC field       %s (0x%08X)\n", Shown(fields.crcDigits).c_str(), fields.crc);
    } else {
        printf("CRC field       none (fewer than four fields; the updater expects 0)\n");
    }
    std::vector<std::string> compat = CompatEntries(header.compatText);
    printf("compatible      %zu entries:", compat.size());
    for (const std::string& entry : compat) printf(" %s", Shown(entry).c_str());
    printf("\n");
    std::string countProblem = CountProblem(header.count);
    printf("rows            %u%s%s\n", header.count, countProblem.empty() ? "" : "  ! ", countProblem.c_str());
    for (const RowView& row : rows) {
        if (row.absent) {
            printf("  row %-2zu  absent\n", row.index);
            continue;
        }
        printf("  row %-2zu  %-20s length %-10u offset %-10u flash offset 0x%08X", row.index,
               Shown(row.entry.name).c_str(), row.entry.length, row.entry.offset, row.entry.flashOffset);
        if (row.entry.reserved != 0) printf("  reserved 0x%08X", row.entry.reserved);
        for (const std::string& p : row.problems) printf("  ! %s", p.c_str());
        printf("\n");
    }
    // A version text without a CRC field counts as 0, the same rule as in PrintJson and
    // PACK_Verify. A package without the field therefore matches only when its data gives 0.
    uint32_t expected = fields.hasCrc ? fields.crc : 0;
    if (crc == expected) {
        printf("CRC             ok (%u)\n", crc);
    } else {
        printf("CRC             MISMATCH (the data gives %u, 0x%08X)\n", crc, crc);
    }
    std::string state = SignatureState(sig);
    if (sig.present) {
        printf("signature       %s: %s, %lld bytes (verify --key or --trust checks it)\n", state.c_str(),
               Shown(sig.path).c_str(), sig.size);
    } else {
        printf("signature       missing: %s\n", Shown(sig.path).c_str());
        // Without a signature file there is no signer to describe, so the lines below are left
        // out.
        return;
    }
    PackSignerView signer = PACK_DescribeSigner(sig.path);
    // The order of the tests matters: a raw signature names no signer, and the certificate's
    // fields are used only when problem is empty.
    if (!signer.cms) {
        printf("signer          none named: a raw signature (verify --key or --trust finds its key)\n");
    } else if (!signer.problem.empty()) {
        printf("signer          CMS signature, but %s\n", signer.problem.c_str());
    } else {
        printf("signer          %s\n", Shown(signer.subject).c_str());
        printf("  issuer        %s\n", Shown(signer.issuer).c_str());
        printf("  serial        %s\n", signer.serial.c_str());
        printf("  valid         %s to %s\n", signer.notBefore.c_str(), signer.notAfter.c_str());
        printf("  key sha256    %s\n", signer.keyFingerprint.c_str());
    }
}

// Four shapes, which a reader tells apart by null, then kind, then problem: no signature, a raw
// one, a CMS signature that could not be described, and one with its certificate's fields.
std::string SignerJson(const SignatureView& sig)
{
    if (!sig.present) return "null";
    PackSignerView signer = PACK_DescribeSigner(sig.path);
    if (!signer.cms) return "{\"kind\": \"raw\"}";
    if (!signer.problem.empty()) return "{\"kind\": \"cms\", \"problem\": " + Json(signer.problem) + "}";
    return "{\"kind\": \"cms\", \"subject\": " + Json(signer.subject) + ", \"issuer\": " + Json(signer.issuer) +
           ", \"serial\": " + Json(signer.serial) + ", \"notBefore\": " + Json(signer.notBefore) +
           ", \"notAfter\": " + Json(signer.notAfter) + ", \"keyFingerprint\": " + Json(signer.keyFingerprint) + "}";
}

// Each member prints its own comma, and signer, the last one, has none. A member added after it
// must move that comma.
void PrintJson(const char* pszBinFile, const PackHeaderView& header, const PackVersionFields& fields,
               const std::vector<RowView>& rows, uint32_t crc, const SignatureView& sig)
{
    uint32_t expected = fields.hasCrc ? fields.crc : 0;
    printf("{\n");
    printf("  \"package\": %s,\n", Json(pszBinFile).c_str());
    printf("  \"size\": %llu,\n", static_cast<unsigned long long>(header.fileSize));
    printf("  \"versionText\": %s,\n", Json(header.versionText).c_str());
    printf("  \"innerVersion\": %s,\n", Json(fields.inner).c_str());
    printf("  \"reserved\": %s,\n", Json(fields.reserved).c_str());
    printf("  \"publicVersion\": %s,\n", Json(fields.pub).c_str());
    // The field as the updater reads it (its digits beside it: they may be no number at all).
    if (fields.hasCrc) {
        printf("  \"crcField\": %u,\n  \"crcFieldText\": %s,\n", fields.crc, Json(fields.crcDigits).c_str());
    } else {
        printf("  \"crcField\": null,\n  \"crcFieldText\": null,\n");
    }
    printf("  \"compatible\": %s,\n", JsonList(CompatEntries(header.compatText)).c_str());
    std::string countProblem = CountProblem(header.count);
    printf("  \"count\": %u,\n", header.count);
    printf("  \"countProblem\": %s,\n", countProblem.empty() ? "null" : Json(countProblem).c_str());
    printf("  \"rows\": [");
    for (size_t i = 0; i < rows.size(); ++i) {
        const RowView& row = rows[i];
        // The comma goes in front of each row but the first, so the last row needs no special
        // case.
        printf("%s\n    {\"index\": %zu, \"absent\": %s, \"name\": %s, \"length\": %u, \"offset\": %u, "
               "\"flashOffset\": %u, \"reserved\": %u, \"problems\": %s}",
               i ? "," : "", row.index, row.absent ? "true" : "false", Json(row.entry.name).c_str(), row.entry.length,
               row.entry.offset, row.entry.flashOffset, row.entry.reserved, JsonList(row.problems).c_str());
    }
    // With no rows the brackets close on the same line as []; otherwise the closing one gets a
    // line of its own.
    printf("%s],\n", rows.empty() ? "" : "\n  ");
    printf("  \"crc\": {\"state\": \"%s\", \"expected\": %u, \"computed\": %u},\n",
           crc == expected ? "ok" : "mismatch", expected, crc);
    // The JSON object must hold the index itself, so it is looked up here and not by PACK_Info as
    // for the text output.
    printf("  \"index\": %s,\n", IndexJson(PACK_LookForIndex(pszBinFile)).c_str());
    printf("  \"signature\": {\"path\": %s, \"state\": \"%s\", \"size\": %lld},\n", Json(sig.path).c_str(),
           SignatureState(sig).c_str(), sig.size);
    printf("  \"signer\": %s\n", SignerJson(sig).c_str());
    printf("}\n");
}

// A check of verify that does not hold. Its reason, the updater's lines
// before it and the checks that hold are verify's report, all on standard
// output; standard error keeps what stops verify from checking at all.
void Refused(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Ends the line itself, so messages carry no newline. The format attribute on the declaration lets
// the compiler check the arguments against fmt.
void Refused(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("update-pack: ", stdout);
    vprintf(fmt, ap);
    fputc('\n', stdout);
    va_end(ap);
}

// What vouched for a signature that holds, for verify's line: the store's
// own verdict names the key or certificate; the key's fingerprint beside it
// is the form revoked-keys takes.
std::string Voucher(const std::vector<unsigned char>& sig, const unsigned char sha256[UPDATE_SHA256_SIZE],
                    const UpdateTrust& trust)
{
    // The check already made gave only a status, so it is run again here for the verdict's text.
    // Should it not hold this time, the line shows ? and the exit status stays as it was.
    UpdateTrustVerdict verdict;
    if (UPDATE_VerifyTrusted(sig, sha256, trust, &verdict) != 0) return "?";
    std::string out = verdict.detail;
    PackSignerView signer = PACK_DescribeSignerBytes(sig);
    // A raw signature's verdict names the key file ("key PATH").
    const std::string keyWord = "key ";
    // A CMS signature brings its certificate, whose key gives the fingerprint. A raw one has none,
    // so the fingerprint is worked out from the key file the verdict names.
    std::string fingerprint = signer.cms ? signer.keyFingerprint : std::string();
    // A test for the prefix: the verdict "key /k/a.pem" passes, and the path from its fifth
    // character on is handed over. With other wording the fingerprint stays empty and is left out
    // of the line.
    if (!signer.cms && verdict.detail.compare(0, keyWord.size(), keyWord) == 0) {
        fingerprint = PACK_PublicKeyFileFingerprint(verdict.detail.c_str() + keyWord.size());
    }
    if (!fingerprint.empty()) out += " (key sha256 " + fingerprint + ")";
    return out;
}

// Opens the package; false with the message printed.
bool OpenPackage(const char* pszBinFile, UniqueFd* fd)
{
    fd->reset(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!*fd) {
        PACK_Error("%s: %s", pszBinFile, strerror(errno));
        return false;
    }
    return true;
}

} // namespace

// Reports and does not judge: a wrong CRC, a bad row or a missing signature still gives
// PACK_EXIT_OK. Only misuse, or a package whose header or data cannot be read, gives another
// status.
int PACK_Info(int argc, char* argv[])
{
    if (PACK_WantsHelp(argc, argv)) {
        fputs(INFO_USAGE, stdout);
        return PACK_EXIT_OK;
    }
    PackArgs args;
    std::string problem = PACK_ParseArgs(argc, argv, PACK_ALLOW_JSON, &args);
    if (!problem.empty()) return PACK_UsageError(argv[0], INFO_USAGE, "%s", problem.c_str());
    const char* pszBinFile = args.package;
    UniqueFd fd;
    PackHeaderView header;
    if (!OpenPackage(pszBinFile, &fd) || !PACK_ReadHeader(pszBinFile, fd.get(), &header)) return PACK_EXIT_FAILED;
    uint32_t crc = 0;
    // Done before the report starts, so a read error does not leave half a JSON object on standard
    // output.
    if (UPDATE_CountPackageCrc(fd.get(), &crc) != 0) {
        PACK_Error("%s: reading the data failed", pszBinFile);
        return PACK_EXIT_FAILED;
    }
    PackVersionFields fields = PACK_SplitVersionText(header.versionText);
    std::vector<RowView> rows = DescribeRows(header);
    SignatureView sig = LookForSignature(pszBinFile);
    if (args.json) {
        PrintJson(pszBinFile, header, fields, rows, crc, sig);
    } else {
        PrintText(pszBinFile, header, fields, rows, crc, sig);
        PACK_PrintIndexText(PACK_LookForIndex(pszBinFile));
    }
    return PACK_EXIT_OK;
}

// A broken table ends the run at once. After that a CRC mismatch, a refused signature or a refused
// index only clears ok, so one run reports all three.
int PACK_Verify(int argc, char* argv[])
{
    if (PACK_WantsHelp(argc, argv)) {
        fputs(VERIFY_USAGE, stdout);
        return PACK_EXIT_OK;
    }
    PackArgs args;
    std::string problem = PACK_ParseArgs(argc, argv, PACK_ALLOW_KEY | PACK_ALLOW_TRUST, &args);
    if (!problem.empty()) return PACK_UsageError(argv[0], VERIFY_USAGE, "%s", problem.c_str());
    const char* pszBinFile = args.package;
    // What the signature is checked against: the key alone, or a store with
    // the single key beside it when one is named. Never the build machine's
    // own /etc/update: only what the command line names.
    bool checkSignature = args.key != nullptr || args.trust != nullptr;
    UpdateTrust trust;
    trust.keyFile = args.key != nullptr ? args.key : "";
    trust.dir = args.trust != nullptr ? args.trust : "";
    std::string trustShown = args.trust != nullptr ? std::string("trust store ") + args.trust : "";
    // With both options this reads "trust store DIR and key FILE", with --key alone "key FILE". It
    // is only for the line on the index's signature.
    if (args.key != nullptr) trustShown += (args.trust != nullptr ? " and key " : "key ") + std::string(args.key);
    // A mistyped folder is the operator's slip, not the package's fault.
    struct stat trustDir {};
    if (args.trust != nullptr && stat(args.trust, &trustDir) != 0) {
        PACK_Error("%s: no trust-store directory (%s)", args.trust, strerror(errno));
        return PACK_EXIT_FAILED;
    }
    // stat follows links, so a link to a directory is accepted.
    if (args.trust != nullptr && !S_ISDIR(trustDir.st_mode)) {
        PACK_Error("%s: no trust-store directory (not a directory)", args.trust);
        return PACK_EXIT_FAILED;
    }
    UniqueFd fd;
    if (!OpenPackage(pszBinFile, &fd)) return PACK_EXIT_FAILED;
    // The updater's own table check, whose logged line says why it refuses.
    SubImageTable table;
    if (!UPDATE_ReadSubImageTable(pszBinFile, &table)) {
        Refused("%s: the updater refuses the package: no sub-image table", pszBinFile);
        return PACK_EXIT_FAILED;
    }
    // Comes before any hashing, so a package whose rows point outside its data is turned away
    // without reading it all.
    if (UPDATE_CheckSubImageRows(table) != 0) {
        Refused("%s: the updater refuses the package: a sub-image lies outside the package data", pszBinFile);
        return PACK_EXIT_FAILED;
    }
    PackHeaderView header;
    // Supplies what the table check does not hand over here: the version text with the expected
    // CRC, and the file size the index is compared with.
    if (!PACK_ReadHeader(pszBinFile, fd.get(), &header)) return PACK_EXIT_FAILED;
    PackVersionFields fields = PACK_SplitVersionText(header.versionText);
    uint32_t expected = fields.hasCrc ? fields.crc : 0;
    bool ok = true;
    // Both ways of hashing below report through this, so the message and its effect on ok are the
    // same for each. It captures by reference and is used only inside this function.
    auto reportCrc = [&](uint32_t crc) {
        if (crc == expected) {
            printf("CRC ok: %u (0x%08X)\n", crc, crc);
        } else {
            Refused("%s: CRC mismatch: the version text says %u%s, the data gives %u", pszBinFile, expected,
                    fields.hasCrc ? "" : " (no CRC field)", crc);
            ok = false;
        }
    };
    // Filled only when a signature or an index is to be checked, and read only then. A new use of
    // it must widen the condition that picks UPDATE_HashPackage below.
    unsigned char sha256[UPDATE_SHA256_SIZE];
    bool hasIndex = PACK_HasIndex(pszBinFile); // its check needs the digest
    // -1 is also the result by which the proof says it did not take the file, and it leads to the
    // second way of hashing below.
    int proof = -1;
    std::vector<unsigned char> signature;
    if (checkSignature) {
        // The updater's proof: its one read gives the CRC, reported ahead of
        // the signature's verdict, and the digest for the signature and the index.
        ProvedPackage proved;
        bool hashed = false;
        // The callback runs when the hashes are known, before the verdict comes back, which puts
        // the CRC line ahead of the signature's.
        proof = UPDATE_ProveFile(pszBinFile, nullptr, &proved, trust, [&](const PackageHashes& hashes) {
            hashed = true;
            memcpy(sha256, hashes.sha256, sizeof sha256);
            reportCrc(hashes.crc);
        });
        signature = proved.signature;
        // No hashes and a result other than -1 mean the data could not be read. That is an error
        // on standard error, not a refusal of the signature.
        if (!hashed && proof != -1) {
            PACK_Error("%s: reading the package failed", pszBinFile);
            return PACK_EXIT_FAILED;
        }
    }
    // Without a key the CRC alone (the digest too when the index needs it).
    // A package named through a link, which the proof does not follow, is
    // read from the descriptor opened above and its signature checked after.
    if (!checkSignature || proof == -1) {
        uint32_t crc = 0;
        // The condition covers the whole choice: either need for the digest selects the function
        // that gives both values. With neither, the CRC alone spares the SHA-256 work.
        int rc = checkSignature || hasIndex ? UPDATE_HashPackage(fd.get(), &crc, sha256)
                                            : UPDATE_CountPackageCrc(fd.get(), &crc);
        if (rc != 0) {
            PACK_Error("%s: reading the package failed", pszBinFile);
            return PACK_EXIT_FAILED;
        }
        reportCrc(crc);
        if (checkSignature) {
            // Replaces the -1 with the verdict on the digest just computed, so from here on 0
            // means the signature holds and anything else that it is refused.
            proof = UPDATE_CheckPackageSignatureDigest(pszBinFile, sha256, trust);
            // The bytes serve only Voucher's line; the verdict is already settled, so the result
            // of this read is not looked at.
            if (proof == 0) UPDATE_ReadPackageSignature(pszBinFile, &signature);
        }
    }
    // The descriptor has no further use: the index check opens the package itself.
    fd.reset();
    if (!checkSignature) {
        printf("signature not checked (no --key)\n");
    } else if (proof == 0) {
        // signature and sha256 are both set whenever proof is 0, by either way above, as Voucher
        // needs them.
        printf("signature ok: %s by %s\n", UPDATE_SignaturePath(pszBinFile).c_str(),
               Voucher(signature, sha256, trust).c_str());
    } else {
        Refused("%s: signature refused", pszBinFile);
        ok = false;
    }
    std::string indexRefusal;
    // Runs even after an earlier refusal. The null trust tells it to check the index's content but
    // not its signature, in step with the package's own.
    if (hasIndex && !PACK_VerifyIndex(pszBinFile, header.fileSize, sha256, checkSignature ? &trust : nullptr,
                                      trustShown, &indexRefusal)) {
        Refused("%s", indexRefusal.c_str());
        ok = false;
    }
    // Skipped checks do not count against the package: without --key or --trust, a matching CRC
    // and an index that is absent or holds are enough for success.
    return ok ? PACK_EXIT_OK : PACK_EXIT_FAILED;
}
