// biossim CONFIG: the board's hardware-control device "/dev/tovabios" as a
// FUSE file system whose root is a regular file mounted on the device's path.
//
// It answers the four requests the system sends, each decoded by the kernel
// from the size its number encodes, and writes every request with the bytes
// it carried to the request log before answering. Prints "ready" once
// mounted; unmounts on SIGTERM or SIGINT.
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/unique.h"
#include "tests/fusesim/fusesim.h"

namespace {

// Exit 2 covers bad usage and an unreadable or invalid config, log or signal descriptor; exit 3
// means the mount failed.
constexpr int kExitBadConfig = 2;
constexpr int kExitNoMount = 3;

// An ioctl number and the kind name under which its requests are logged and matched against
// faults.
struct RequestRule {
    unsigned number;
    const char *kind;
};

// The requests of the device; any other is refused with ENOTTY.
constexpr RequestRule kRequests[] = {
    {0x80044b29, "support"},
    {0xC0884B01, "command"},
    {0xC1344B13, "poweron"},
    {0xc0074b05, "time"},
};

// Filled by ParseConfig from "key = value" lines; log has no default and must be given.
struct Config {
    std::string device = "/dev/tovabios";
    std::string log;
    int ebox_support = 0;
    int command_result = 0;
    unsigned char time[3] = {0, 0, 0};  // seconds, minutes, hours
    // Keys can also be "open" or "ioctl" (unknown numbers); a fault replaces the normal answer,
    // including ENOTTY.
    std::map<std::string, int> faults;  // kind: errno of every such request
};

// Passed as userdata at mount, so every callback reaches it through DeviceOf.
struct Device {
    Config config;
    UniqueFile log;
    fusesim::MountedFile file;
};

Device &DeviceOf(fuse_req_t req)
{
    return *static_cast<Device *>(fuse_req_userdata(req));
}

// Two lowercase hex digits per byte, so bytes 0x01 and 0xab become "01ab". An empty record becomes
// "-", so every log line keeps its four words.
std::string HexBytes(const void *data, size_t size)
{
    if (size == 0)
        return "-";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        char byte[3];
        snprintf(byte, sizeof byte, "%02x", static_cast<const unsigned char *>(data)[i]);
        text += byte;
    }
    return text;
}

// Logs the request and answers its configured fault, else answer.
int Logged(Device &d, const std::string &kind, const std::string &args, int answer = 0)
{
    // Each line has the form "kind args -> error" and is flushed at once, so a reader sees it
    // while the simulator runs.
    auto fault = d.config.faults.find(kind);
    int error = fault == d.config.faults.end() ? answer : fault->second;
    fprintf(d.log.get(), "%s %s -> %d\n", kind.c_str(), args.c_str(), error);
    fflush(d.log.get());
    return error;
}

// Every inode is answered as the root: a regular file with mode 0600 and an attribute timeout of
// 0.
void OnGetattr(fuse_req_t req, fuse_ino_t, fuse_file_info *)
{
    struct stat st {};
    st.st_ino = FUSE_ROOT_ID;
    st.st_mode = S_IFREG | 0600;
    st.st_nlink = 1;
    fuse_reply_attr(req, &st, 0.0);
}

void OnOpen(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    // The access mode is logged as "ro", "wo" or "rw".
    const char *mode = (fi->flags & O_ACCMODE) == O_RDONLY ? "ro" : (fi->flags & O_ACCMODE) == O_WRONLY ? "wo" : "rw";
    int error = Logged(DeviceOf(req), "open", mode);
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    // direct_io makes each read and write go to this process instead of the page cache.
    fi->direct_io = 1;
    fuse_reply_open(req, fi);
}

void OnIoctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *, fuse_file_info *, unsigned,
             const void *in, size_t inSize, size_t outSize)
{
    Device &d = DeviceOf(req);
    const RequestRule *rule = nullptr;
    // The last matching entry wins; the numbers in kRequests are distinct, so at most one matches.
    for (const RequestRule &r : kRequests)
        if (r.number == cmd)
            rule = &r;
    // A 32-bit caller's records are the same bytes: they hold only fixed-size
    // integers, so its requests are answered alike.
    if (rule == nullptr) {
        char number[16];
        snprintf(number, sizeof number, "%08x", cmd);
        fuse_reply_err(req, Logged(d, "ioctl", number, ENOTTY));
        return;
    }
    std::string kind = rule->kind;
    int error = Logged(d, kind, HexBytes(in, inSize));
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    // The reply starts as a copy of the input, up to the shorter of the two sizes. Bytes not
    // overwritten below go back as sent, and any extra bytes are zero.
    std::vector<unsigned char> out(outSize);
    if (inSize > 0 && outSize > 0)
        memcpy(out.data(), in, std::min(inSize, outSize));
    int result = 0;
    // support writes the configured value into the first 4 bytes when there is room. time copies
    // up to 3 bytes. command returns command_result as the ioctl's result. poweron echoes its
    // input.
    if (kind == "support" && outSize >= sizeof(int32_t)) {
        int32_t value = d.config.ebox_support;
        memcpy(out.data(), &value, sizeof value);
    } else if (kind == "time") {
        memcpy(out.data(), d.config.time, std::min(outSize, sizeof d.config.time));
    } else if (kind == "command") {
        result = d.config.command_result;
    }
    fuse_reply_ioctl(req, result, out.data(), out.size());
}

// flush and release always succeed.
void OnNothing(fuse_req_t req, fuse_ino_t, fuse_file_info *)
{
    fuse_reply_err(req, 0);
}

// Blank lines and lines starting with '#' are skipped. Keys and values are read as
// whitespace-separated words. A line without '=', an unknown key or an unparsable value fails. For
// "time = 5 30 12", time becomes {5, 30, 12}, and a value of 300 would wrap to 44. A repeated
// fault kind keeps its last errno.
bool ParseConfig(const std::string &text, Config *c, std::string *error)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t equal = line.find('=');
        if (equal == std::string::npos) {
            *error = "no '=' in: " + line;
            return false;
        }
        std::istringstream key_in(line.substr(0, equal)), value(line.substr(equal + 1));
        std::string key;
        key_in >> key;
        if (key == "device") {
            value >> c->device;
        } else if (key == "log") {
            value >> c->log;
        } else if (key == "ebox_support") {
            value >> c->ebox_support;
        } else if (key == "command_result") {
            value >> c->command_result;
        } else if (key == "time") {
            unsigned s = 0, m = 0, h = 0;
            value >> s >> m >> h;
            c->time[0] = static_cast<unsigned char>(s);
            c->time[1] = static_cast<unsigned char>(m);
            c->time[2] = static_cast<unsigned char>(h);
        } else if (key == "fault") {
            std::string kind;
            int errnum = 0;
            value >> kind >> errnum;
            c->faults[kind] = errnum;
        } else {
            *error = "unknown key " + key;
            return false;
        }
        if (value.fail()) {
            *error = "bad value in: " + line;
            return false;
        }
    }
    if (c->log.empty()) {
        *error = "no log";
        return false;
    }
    return true;
}

// Only getattr, open, ioctl, flush and release are set; every other operation keeps libfuse's
// default.
bool Mount(Device &d)
{
    fuse_lowlevel_ops ops{};
    ops.getattr = OnGetattr;
    ops.open = OnOpen;
    ops.ioctl = OnIoctl;
    ops.flush = OnNothing;
    ops.release = OnNothing;
    return d.file.Mount("biossim", d.config.device, ops, &d);
}

}  // namespace

// The order matters: the config is parsed, then the log is opened (the "e" flag sets
// close-on-exec), then signals are set up, the file is mounted, and requests are served until
// SIGTERM or SIGINT.
int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: biossim CONFIG\n");
        return kExitBadConfig;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    Device device;
    std::string error;
    // in is checked after reading, so a missing config file is reported as "cannot read" rather
    // than a parse error.
    if (!in || !ParseConfig(text.str(), &device.config, &error)) {
        fprintf(stderr, "biossim: %s: %s\n", argv[1], in ? error.c_str() : "cannot read");
        return kExitBadConfig;
    }
    device.log.reset(fopen(device.config.log.c_str(), "we"));
    UniqueFd signals = fusesim::StopSignals();
    if (!device.log || !signals) {
        fprintf(stderr, "biossim: cannot open %s or signalfd\n", device.config.log.c_str());
        return kExitBadConfig;
    }
    if (!Mount(device))
        return kExitNoMount;
    fusesim::Serve("biossim", {&device.file}, signals.get());
    return 0;
}
