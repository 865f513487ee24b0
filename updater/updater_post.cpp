// The post-action: the system archive and the patch's packages are left on
// the data volume, where the next boot installs them.
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "lib/cksum/cksum.h"
#include "lib/shared_tmp.h"
#include "lib/temp_file.h"
#include "lib/tlibc.h"
#include "lib/unique.h"
#include "updater/updater.h"

namespace {

constexpr const char *kArchive = "hda1.tgz";
constexpr const char *kTar = "TovaUpgrade.tar";
constexpr const char *kTarGz = "TovaUpgrade.tar.gz";
constexpr const char *kSasTool = UPDT_SAS_TOOL_DIR;
// Room kept free on the volume beyond what the unpacked files need, in KB.
constexpr int64_t kSpareKB = 10240;
// The decompression fills the progress from 0 to this value.
constexpr int kDecompressShare = 70;

constexpr mode_t kPlacedFileMode = 0644;
constexpr mode_t kSasToolMode = 0755;

// What is moved from the patch directory onto the volume beside the archive,
// and what it must be to be taken.
struct Placed {
    const char *source;
    const char *target;
    mode_t type;
};
constexpr Placed kMoved[] = {
    {"packages", "TovaUpgradePackages", S_IFDIR},
    {"indexdb.txz", "TovaUpgradeIndexdb.txz", S_IFREG},
    {"tovahdpack_img.txz", "TovaUpgradeTovahdpackImg.txz", S_IFREG},
};

// Set while the patch's archive lies on the volume, moved there by this run:
// it is then the patch's only copy, which a failed run gives back.
bool gArchiveMoved = false;

// Children get quiet streams and none of the tool's descriptors.
constexpr int kChildFlags = TLIBC_FORK_NULL_STDIO | TLIBC_FORK_CLOSE_FDS;

// The shell's form of the move, for the logs; it runs without one.
std::string MoveText(const std::string &source, const std::string &target)
{
    return std::string(UPDT_PROG_MV) + " -f -T " + UPDTShellQuote(source.c_str()) + " " +
           UPDTShellQuote(target.c_str());
}

// Takes the target's name for source; never moves into what stands there
// (-T), such as a directory a link at the name leads to.
int Move(const std::string &source, const std::string &target)
{
    if (TLIBISharedTmpRemove(target.c_str()) != 0) {
        UPDT_LOG("remove %s fail [%m]", target.c_str());
        return -1;
    }
    return TLIBCExecl(UPDT_PROG_MV, kChildFlags, "-f", "-T", source.c_str(), target.c_str(), nullptr) == 0 ? 0 : -1;
}

// `how` names the removal in the log: "unlink" for a file, "remove" for a tree.
void Remove(const std::string &path, const char *how)
{
    errno = 0;
    if (TLIBISharedTmpRemove(path.c_str()) != 0)
        UPDT_LOG("%s %s fail [%m]", how, path.c_str());
}

// The space rule: unpack only when the volume keeps its spare room after it.
bool RoomToDecompress(const UPDT_PATCH_VERSION &patch)
{
    const int64_t needed =
        UPDTCappedSum(UPDTCappedSum(patch.extractsize, patch.packageextractsize),
                      UPDTCappedSum(patch.indexdbextractsize, patch.tovahdpackimgextractsize));
    if (needed <= 0) {
        UPDT_LOG("Bad parameters %lld", static_cast<long long>(needed));
        return false;
    }
    struct statfs fs;
    if (statfs(gszVolume, &fs) != 0) {
        UPDT_LOG("Failed to statfs %s [%m]", gszVolume);
        return false;
    }
    const uint64_t freeKB = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize) / 1024;
    const uint64_t wanted = static_cast<uint64_t>(UPDTCappedSum(needed, kSpareKB));
    if (wanted - 1 < freeKB)
        return true;
    UPDT_LOG("Require %llu KB > free space %llu KB", static_cast<unsigned long long>(wanted),
             static_cast<unsigned long long>(freeKB));
    return false;
}

int MoveArchive(std::string &target)
{
    UPDT_LOG("Move hda1.tgz to %s", kTarGz);
    const std::string source = UPDTJoinPath(gszPatchDir, kArchive);
    target = UPDTJoinPath(gszVolume, kTarGz);
    if (Move(source, target) != 0) {
        UPDT_LOG("UPDTExecute(%s) fail.", MoveText(source, target).c_str());
        return -1;
    }
    gArchiveMoved = true;
    return 0;
}

// The archive this run moved onto the volume goes back to the patch, where a
// retry finds it as a first run did; on the patch's own volume a rename,
// which needs no room. One that cannot go back stays where it is.
void GiveBackArchive()
{
    const std::string moved = UPDTJoinPath(gszVolume, kTarGz);
    const std::string archive = UPDTJoinPath(gszPatchDir, kArchive);
    if (Move(moved, archive) != 0) {
        UPDT_LOG("%s fail, keep %s", MoveText(moved, archive).c_str(), moved.c_str());
        return;
    }
    gArchiveMoved = false;
    UPDT_LOG("%s is given back to %s", moved.c_str(), archive.c_str());
}

// The archive as it lies on the volume reaches the disk before its checksum
// line vouches for it.
bool FlushArchive(const std::string &target)
{
    const UniqueFd fd = TLIBISharedTmpOpenRegular(target.c_str());
    if (fd && fsync(fd.get()) == 0)
        return true;
    UPDT_LOG("Failed to sync file %s: %m", target.c_str());
    return false;
}

int DecompressProgress(int target, int64_t extractKB, off_t &lastSize)
{
    struct stat st;
    if (fstat(target, &st) == 0)
        lastSize = st.st_size;
    if (extractKB <= 0)
        return 0;
    const int64_t percent = static_cast<int64_t>(lastSize / 1024) * 100 / extractKB;
    return static_cast<int>(0.7 * static_cast<double>(percent));
}

// xz writes the unpacked archive in a child while the tool reports progress.
// Both files are opened here, so that xz reads only the patch's regular file
// and writes only the file made for it, never through a name.
int DecompressArchive(const UPDT_PATCH_VERSION &patch, std::string &target)
{
    UPDT_LOG("Decompress hda1.tgz to TovaUpgrade.tar");
    const std::string source = UPDTJoinPath(gszPatchDir, kArchive);
    target = UPDTJoinPath(gszVolume, kTar);
    const std::string command = std::string(UPDT_PROG_XZ) + " -cd " + UPDTShellQuote(source.c_str()) + " > " +
                                UPDTShellQuote(target.c_str());
    const UniqueFd in = UPDTOpenPatchFile(source.c_str());
    const UniqueFd out = TLIBISharedTmpCreate(target.c_str(), kPlacedFileMode);
    if (!in || !out) {
        UPDT_LOG("UPDTExecute(%s) fail.", command.c_str());
        return -1;
    }
    const pid_t child = TLIBCProcFork();
    if (child < 0) {
        UPDT_LOG("TLIBCProcFork fail[0x%04X %s:%d]", TLIBCErrGet(), TLIBCErrGetFile(), TLIBCErrGetLine());
        return -1;
    }
    if (child == 0) {
        if (dup2(in.get(), STDIN_FILENO) < 0 || dup2(out.get(), STDOUT_FILENO) < 0 ||
            TLIBCExecl(UPDT_PROG_XZ, 0, "-cd", nullptr) != 0) {
            UPDT_LOG("UPDTExecute(%s) fail.", command.c_str());
            _exit(1);
        }
        _exit(0);
    }
    off_t lastSize = 0;
    int status = 0;
    pid_t done;
    while ((done = waitpid(child, &status, WNOHANG)) == 0) {
        // Progress only informs.
        (void)UPDTSetProgress('C', DecompressProgress(out.get(), patch.extractsize, lastSize));
        sleep(1);
    }
    if (done != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return 0;
}

// The last line cksum prints for the file, less its newline.
bool CksumLine(const char *name, std::string &line)
{
    UniqueFile pipe(TLIBCPopen(UPDT_PROG_CKSUM, "r", "-o", "3", name, nullptr));
    if (!pipe) {
        UPDT_LOG("cksum popen failed!");
        return false;
    }
    char buffer[1024];
    while (fgets(buffer, sizeof(buffer), pipe.get()) != nullptr)
        line = buffer;
    const int status = TLIBCPclose(pipe.release());
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    if (line.empty()) {
        const int exitStatus = status < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        UPDT_LOG("%s printed no line for %s, exit status %d", UPDT_PROG_CKSUM, name, exitStatus);
    }
    return !line.empty();
}

bool WriteChecksumFile(const char *dir, const std::string &text)
{
    const std::string path = UPDTJoinPath(dir, UPDT_CHECKSUM_FILE);
    UniqueFd fd = TLIBISharedTmpCreate(path.c_str(), kPlacedFileMode);
    FILE *out = fd ? fdopen(fd.get(), "w") : nullptr;
    if (out != nullptr)
        fd.release();
    if (out == nullptr) {
        UPDT_LOG("Failed to open file %s", path.c_str());
        UPDT_LOG("Failed to write checksum file");
        if (fd)
            Remove(path, "unlink");
        return false;
    }
    bool ok = fwrite(text.data(), 1, text.size(), out) == text.size();
    if (!ok)
        UPDT_LOG("writing unequal bytes to file");
    if (ok && fflush(out) != 0) {
        UPDT_LOG("Failed to flush file: %m");
        ok = false;
    }
    if (ok && fsync(fileno(out)) != 0) {
        UPDT_LOG("Failed to sync file: %m");
        ok = false;
    }
    if (fclose(out) != 0 && ok) {
        UPDT_LOG("Failed to close file: %m");
        ok = false;
    }
    if (!ok) {
        UPDT_LOG("Failed to write checksum file");
        // A torn line would vouch for no archive, or a wrong one.
        Remove(path, "unlink");
    }
    return ok;
}

// The working directory of the archive's checksum step: the directory it
// was in is entered again on every way out. Only the way back of a step that
// succeeded is reported; a failed step is reported already.
class WorkingDirectory {
public:
    WorkingDirectory() = default;
    WorkingDirectory(const WorkingDirectory &) = delete;
    WorkingDirectory &operator=(const WorkingDirectory &) = delete;
    ~WorkingDirectory()
    {
        if (left_ && chdir(saved_) != 0) {
            // Nothing more to do: the step has failed already.
        }
    }

    bool Save()
    {
        if (getcwd(saved_, sizeof(saved_)) != nullptr)
            return true;
        UPDT_LOG("Failed to getcwd [%m]");
        return false;
    }
    bool Enter(const char *dir)
    {
        left_ = chdir(dir) == 0;
        if (!left_)
            UPDT_LOG("Failed to chdir [%m]");
        return left_;
    }
    bool Return()
    {
        left_ = false;
        if (chdir(saved_) == 0)
            return true;
        UPDT_LOG("Failed to chdir back to %s [%m]", saved_);
        return false;
    }

private:
    char saved_[PATH_MAX] = "";
    bool left_ = false;
};

// Beside the archive, the line the next boot verifies it with.
int WriteArchiveChecksum(const std::string &target)
{
    WorkingDirectory cwd;
    if (!cwd.Save())
        return -1;
    char dirCopy[256];
    char nameCopy[256];
    if (target.size() >= sizeof(dirCopy)) {
        errno = ENAMETOOLONG;
        UPDT_LOG("Failed to strdup [%m]");
        return -1;
    }
    memcpy(dirCopy, target.c_str(), target.size() + 1);
    memcpy(nameCopy, target.c_str(), target.size() + 1);
    const char *dir = dirname(dirCopy);
    const char *name = basename(nameCopy);
    if (!cwd.Enter(dir))
        return -1;
    struct stat st;
    if (lstat(name, &st) != 0 || !S_ISREG(st.st_mode)) {
        UPDT_LOG("%s not exists!", name);
        return -1;
    }
    std::string line;
    if (!CksumLine(name, line))
        return -1;
    int offset = -1;
    int sum = 0;
    int size = 0;
    if (TOVACksumFileSample(name, &offset, &sum, &size) != 0) {
        UPDT_LOG("Failed to calculate checksum of %s", name);
        return -1;
    }
    if (!WriteChecksumFile(dir, UPDTArchiveChecksumLine(line, offset, size, sum)))
        return -1;
    if (!cwd.Return())
        return -1;
    UPDT_LOG("checksum of %s is written", name);
    return 0;
}

int PlaceArchive(const UPDT_PATCH_VERSION &patch, int decompress)
{
    const bool unpack = decompress == 1 || RoomToDecompress(patch);
    std::string target;
    if ((unpack ? DecompressArchive(patch, target) : MoveArchive(target)) != 0)
        return -1;
    if (!FlushArchive(target) || WriteArchiveChecksum(target) != 0) {
        UPDT_LOG("Failed to write checksum of %s under %s", target.c_str(), gszVolume);
        return -1;
    }
    return 0;
}

// The deepest tree of the storage-firmware tool that is copied.
constexpr int kMaxToolDepth = 32;
constexpr size_t kToolCopyBlock = 65536;
// What the copy gives each file and directory: the patch's permission bits,
// less set-id bits and others' (or the group's) write.
constexpr mode_t kToolModeMask = 0755;

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};

bool CopyToolEntry(int from, int to, const char *name, int depth);

// Copies what the directory open at `from` holds into the empty directory
// open at `to`, one entry at a time through the two descriptors: every file
// and directory is created there exclusively and entered only as what was
// made, so that nothing is copied into or through a link that someone put
// at a name meanwhile. Links are copied as links, as "cp -r" copies them;
// other special files are not copied.
bool CopyToolTree(UniqueFd from, int to, int depth)
{
    if (depth > kMaxToolDepth) {
        errno = ELOOP;
        return false;
    }
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(from.get()));
    if (!dir)
        return false;
    from.release();
    while (const dirent *entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        if (!CopyToolEntry(dirfd(dir.get()), to, entry->d_name, depth))
            return false;
    }
    return true;
}

bool CopyToolEntry(int from, int to, const char *name, int depth)
{
    struct stat st;
    if (fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    const mode_t mode = st.st_mode & kToolModeMask;
    if (S_ISDIR(st.st_mode)) {
        UniqueFd inner(openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner || mkdirat(to, name, mode | S_IRWXU) != 0)
            return false;
        const UniqueFd made(openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return made && CopyToolTree(std::move(inner), made.get(), depth + 1) && fchmod(made.get(), mode) == 0;
    }
    if (S_ISREG(st.st_mode)) {
        const UniqueFd in(openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened;
        if (!in || fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
            return false;
        const UniqueFd out(openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        return out && TLIBICopyBytes(in.get(), out.get(), kToolCopyBlock);
    }
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        const ssize_t length = readlinkat(from, name, target, sizeof target - 1);
        if (length < 0)
            return false;
        target[length] = '\0';
        return symlinkat(target, to, name) == 0;
    }
    return true;
}

// The volume's storage-firmware tool is replaced whole, never merged.
void PlaceSasTool(bool copy)
{
    const std::string source = UPDTJoinPath(gszPatchDir, kSasTool);
    const std::string target = UPDTJoinPath(gszVolume, kSasTool);
    if (!copy) {
        if (Move(source, target) != 0)
            UPDT_LOG("%s fail.", MoveText(source, target).c_str());
        return;
    }
    // Into a directory made here, root's own, and through its descriptor:
    // a user who renames it away and puts a link at its name meanwhile has
    // nothing copied through that link.
    const std::string contents = source + "/.";
    const std::string text = std::string(UPDT_PROG_CP) + " -rf " + UPDTShellQuote(contents.c_str()) + " " +
                             UPDTShellQuote(target.c_str());
    Remove(target, "remove");
    UniqueFd from = TLIBIOpenBeneath(gszPatchDir, kSasTool, S_IFDIR);
    const UniqueFd to = TLIBISharedTmpMakeOwnDir(target.c_str(), kSasToolMode);
    if (!from || !to || !CopyToolTree(std::move(from), to.get(), 0))
        UPDT_LOG("%s fail.", text.c_str());
}

void MovePackages()
{
    for (const Placed &item : kMoved) {
        const std::string source = UPDTJoinPath(gszPatchDir, item.source);
        if (!UPDTIsPatchEntry(source.c_str(), item.type))
            continue;
        // What an earlier run left for a boot that never came is replaced
        // whole: mv would put the new packages inside the old directory.
        if (Move(source, UPDTJoinPath(gszVolume, item.target)) != 0)
            UPDT_LOG("mv %s to %s/%s fail.", item.source, gszVolume, item.target);
    }
    if (UPDTIsPatchEntry(UPDTJoinPath(gszPatchDir, kSasTool).c_str(), S_IFDIR))
        PlaceSasTool(false);
}

}  // namespace

std::string UPDTArchiveChecksumLine(const std::string &cksumLine, int offset, int size, int sum)
{
    return cksumLine + " " + std::to_string(int64_t{offset} + size) + " " + std::to_string(sum) + "\n";
}

int UPDTMoveExtractPatch(const UPDT_PATCH_VERSION *patch, int decompress)
{
    gArchiveMoved = false;
    if (patch == nullptr) {
        UPDTRemoveUpgradeFiles();
        return -1;
    }
    if (UPDTIsPatchFile(UPDTJoinPath(gszPatchDir, kArchive).c_str()) && PlaceArchive(*patch, decompress) != 0) {
        UPDTRemoveUpgradeFiles();
        return -1;
    }
    (void)UPDTSetProgress('C', kDecompressShare);  // progress only informs
    MovePackages();
    return 0;
}

void UPDTRemoveUpgradeFiles()
{
    Remove(UPDTJoinPath(gszVolume, kTar), "unlink");
    if (gArchiveMoved)
        GiveBackArchive();
    else
        Remove(UPDTJoinPath(gszVolume, kTarGz), "unlink");
    Remove(UPDTJoinPath(gszVolume, kMoved[0].target), "remove");
    Remove(UPDTJoinPath(gszVolume, kMoved[1].target), "unlink");
    Remove(UPDTJoinPath(gszVolume, kMoved[2].target), "unlink");
    Remove(UPDTJoinPath(gszVolume, kSasTool), "remove");
}

void UPDTPlaceSasTool()
{
    if (UPDTIsPatchEntry(UPDTJoinPath(gszPatchDir, kSasTool).c_str(), S_IFDIR))
        PlaceSasTool(true);
}
