// The upgrade tool: its run state and the steps the run frame calls.
#pragma once

#include <syslog.h>

// Every message of the tool begins with its source file and line.
#define UPDT_LOG(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// ---- Process-wide run state, set by main for the length of the run --------
extern int gIsNetworkInstall;  // "/initrd" is missing: we run from the installer
extern int gIsEmmc;            // the model boots from eMMC
extern int gIsBootDisk;        // the model boots from its boot disk
extern int gIsGroup;           // -g
extern char gszLanguage[8];
extern char gszVolume[32];
extern char gszPatchDir[256];
extern char gszProgramPath[1024];

// The tool's entry: parses the command line, runs one mode, returns its result.
int UPDTMain(int argc, char **argv);

// ---- Progress, message and update log -----------------------------------
constexpr const char *UPDT_PROGRESS_FILE = "/tmp/update.progress";
constexpr const char *UPDT_MESSAGE_FILE = "/tmp/update.message";
constexpr const char *UPDT_UPDATE_LOG = "/var/log/tovaupdate.log";

// Writes `text` over the start of `path` under an exclusive flock.
// 0 written, -1 cannot open, -2 lock not obtained, -3 write failed.
int UPDTWriteLockedFile(const char *path, const char *text, int wait);
int UPDTSetProgress(char stage, int value);
void UPDTLogUpdate(const char *message);
void UPDTSetExtraMessage(const char *key, const char *value);
// Sets the text the user must act on ("extramsg" of the message file), keeping
// the file's other lines. 1 on success, -1 with the error record set.
int UPDTSetMessage(const char *text);

// ---- Commands and mounts -------------------------------------------------
// Runs a command line through the shell: 0 when it exited with status 0.
int UPDTExecute(const char *command);
int UPDTUmount(const char *mountPoint);
int UPDTSyncRootFs();
