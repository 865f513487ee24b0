// A drive rated against the maker's drive-compatibility database of its
// enclosure: for each model and firmware, a timeline of system versions from
// which the drive is supported, unverified or not supported.
//
// The database's file name comes from the host's model and the name of the
// expansion unit that holds the drive; such a name never leads out of the
// databases' directory.
#include <json-c/json.h>
#include <regex.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "disk/disk.h"
#include "disk/hardware_log.h"
#include "external/external.h"
#include "lib/json/unique_json.h"
#include "lib/tlibc.h"
#include "smartctl/smartctl.h"

namespace {

constexpr int kModelSize = 64;
constexpr int kFirmwareSize = 64;
constexpr int kSerialSize = 64;
constexpr int kDbPathSize = 4095;
constexpr int kVersionTextSize = 32;
constexpr int kHostModelSize = 32;
constexpr int kContainerSize = 1024;
constexpr int kVersionNumberSize = 16;

// Member names as the database files spell them; every lookup compares them exactly, case
// included.
constexpr const char *kInfoMember = "disk_compatbility_info";
constexpr const char *kDefaultFirmware = "default";
constexpr const char *kVersions = "hlx_ver";
constexpr const char *kIntervals = "compatibility_interval";
constexpr const char *kCompatibility = "compatibility";
// Key of the host's model in TOVA_DISK_PORT_CONF; its value starts the database's file name.
constexpr const char *kHostModelKey = "upnpmodelname";
constexpr const char *kVersionFile = "/etc.defaults/VERSION";

const char *JsonText(json_object *object)
{
    return json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN);
}

// The length of the member when it is an array, else 0.
size_t ArrayLength(json_object *node, const char *key)
{
    json_object *array = nullptr;
    // A missing member and a member of another type both give 0, the same as an empty array, so
    // callers cannot tell these cases apart.
    return TOVAJsonArrayMemberGet(node, key, &array) == 0 ? json_object_array_length(array) : 0;
}

// A version text as a number; the versions of a timeline compare as floats.
bool ReadVersion(const char *text, float *version)
{
    // sscanf needs only a leading number: "7.2" and "7.2x" both give 7.2, while text starting with
    // a letter fails.
    if (text != nullptr && sscanf(text, "%f", version) == 1)
        return true;
    HW_LOG(LOG_ERR, "unexpected input string: %s", text);
    HW_LOG(LOG_ERR, "Failed to transform timetag: %s from char to float", text);
    return false;
}

// The interval in force: the number of versions at or below the current one.
size_t IntervalIndex(json_object *versions, float current)
{
    const size_t count = json_object_array_length(versions);
    // With versions ["7.0", "7.2"], a current 7.1 stops at index 1, while 7.2 runs to the end and
    // gives 2. An element that is missing or unreadable is skipped, as if it were at or below the
    // current version.
    for (size_t i = 0; i < count; ++i) {
        json_object *element = json_object_array_get_idx(versions, i);
        if (element == nullptr) {
            HW_LOG(LOG_ERR, "Failed to get array's index %d from %s", static_cast<int>(i), JsonText(versions));
            continue;
        }
        float version = 0;
        if (!ReadVersion(json_object_get_string(element), &version))
            continue;
        if (version > current)
            return i;
    }
    return count;
}

int ClassOfText(const char *text)
{
    if (strcmp(text, "support") == 0)
        return DISK_COMPAT_SUPPORT;
    if (strcmp(text, "not_support") == 0)
        return DISK_COMPAT_NOT_SUPPORT;
    return DISK_COMPAT_UNVERIFIED;
}

// The member of the same name, or the first key that matches the model as
// an extended regular expression, in the order of the file.
json_object *ModelNode(json_object *info, const char *model, bool *found)
{
    // json_object_object_get_ex answers true for a member present with a JSON null value, so such
    // a model counts as listed with a null node and then rates as an error, since no timeline can
    // be read from it.
    json_object *node = nullptr;
    *found = json_object_object_get_ex(info, model, &node) != 0;
    if (*found)
        return node;
    // Each key is taken as the pattern and the model as the text, ignoring case, with whole 0 so
    // that a match anywhere in the model is enough: a key "ab" matches the model "xab123".
    json_object_object_foreach(info, key, value)
    {
        if (TOVARegexMatch(model, key, REG_EXTENDED | REG_ICASE, 0, 0) == 1) {
            *found = true;
            return value;
        }
    }
    return nullptr;
}

// The firmware's own timeline, else the model's default one.
json_object *TimelineNode(json_object *modelNode, const char *firmware)
{
    json_object *timeline = nullptr;
    // Presence is judged by the pointer, not the answer, so a firmware member holding JSON null
    // falls through to the default timeline.
    const bool own = json_object_object_get_ex(modelNode, firmware, &timeline) != 0;
    if (timeline != nullptr)
        return timeline;
    const bool fallback = json_object_object_get_ex(modelNode, kDefaultFirmware, &timeline) != 0;
    if (timeline != nullptr)
        return timeline;
    if (!own && !fallback)
        HW_LOG(LOG_ERR, "There's no default firmware for disk model info %s", JsonText(modelNode));
    return nullptr;
}

int RateInDatabase(const char *dbPath, const char *model, const char *firmware, int build, int nano)
{
    const UniqueJson doc(json_object_from_file(dbPath));
    // An unreadable file and a document whose top is not an object are both errors, not an
    // unverified rating.
    if (!doc || !json_object_is_type(doc.get(), json_type_object)) {
        HW_LOG(LOG_ERR, "Failed to load Compatibility database %s", dbPath);
        return DISK_COMPAT_ERROR;
    }
    // A present member with a JSON null value passes the type test and is answered below without a
    // log.
    json_object *info = nullptr;
    // Only an object can be walked for its model keys.
    if (!json_object_object_get_ex(doc.get(), kInfoMember, &info) ||
        (info != nullptr && !json_object_is_type(info, json_type_object))) {
        HW_LOG(LOG_ERR, "Failed to parse compatibility database %s", dbPath);
        return DISK_COMPAT_ERROR;
    }
    if (info == nullptr)
        return DISK_COMPAT_ERROR;
    char version[kVersionTextSize];
    // Build 42962 and nano 1 give "42962.1", which the timeline code turns back into a float for
    // comparing.
    snprintf(version, sizeof version, "%d.%d", build, nano);
    bool listed = false;
    json_object *modelNode = ModelNode(info, model, &listed);
    // A database without the model still answers here, because an unmatched model needs no
    // timeline.
    if (!listed)
        return DISK_COMPAT_UNVERIFIED;
    json_object *timeline = TimelineNode(modelNode, firmware);
    if (timeline == nullptr) {
        HW_LOG(LOG_ERR, "Failed to get default time line for disk model %s firmware %s", model, firmware);
        HW_LOG(LOG_ERR, "Failed to get compatibility info");
        return DISK_COMPAT_ERROR;
    }
    int compatClass = DISK_COMPAT_ERROR;
    // A zero answer can still leave compatClass at DISK_COMPAT_ERROR when the chosen interval
    // lacks its compatibility text.
    if (TOVADiskCompatTimelineGet(timeline, version, &compatClass) != 0) {
        HW_LOG(LOG_ERR, "Failed to get compatibility timeline from database");
        return DISK_COMPAT_ERROR;
    }
    return compatClass;
}

// The steps run in order: model, firmware, database path, file check. The first failure stops them
// with DISK_COMPAT_ERROR, so a missing database is an error rather than unverified.
int Rate(const char *path, int build, int nano)
{
    char model[kModelSize] = {};
    if (TOVADiskModelGet(path, model, sizeof model) != 0) {
        HW_LOG(LOG_ERR, "Failed to get Disk Model name %s", path);
        return DISK_COMPAT_ERROR;
    }
    // Trimmed so that an exact database key can match the model; a result below 1 ends the rating.
    if (TLIBCStrTrimSpace(model, nullptr) < 1) {
        HW_LOG(LOG_ERR, "Failed to trim space %s", path);
        return DISK_COMPAT_ERROR;
    }
    char firmware[kFirmwareSize] = {};
    char serial[kSerialSize] = {};
    if (SmartFirmAndSerialRead(path, firmware, sizeof firmware, serial, sizeof serial) != 0) {
        HW_LOG(LOG_ERR, "Failed to get firmware and SN of %s", path);
        return DISK_COMPAT_ERROR;
    }
    char dbPath[kDbPathSize] = {};
    if (TOVADiskCompatDbPathGet(path, dbPath, sizeof dbPath) != 0) {
        HW_LOG(LOG_ERR, "Failed to get database path on %s", path);
        return DISK_COMPAT_ERROR;
    }
    if (TLIBCFileIsRegular(dbPath) != 1) {
        HW_LOG(LOG_ERR, "Compatibility database %s is not exist", dbPath);
        return DISK_COMPAT_ERROR;
    }
    return RateInDatabase(dbPath, model, firmware, build, nano);
}

// The name of the drive's enclosure: the host's model with the card or
// "host", or the expansion unit's name without its number.
int ContainerName(const char *path, const char *hostModel, char *name, size_t size)
{
    // Card ids from TOVA_M2_CARD_KARNO to TOVA_M2_CARD_TOSKE form one range. A device on one of
    // these cards uses the host's database for that card, "<host model>_<card name>", without
    // asking for its expansion unit.
    const int cardId = TOVAM2CardModelIdGet(path);
    if (cardId >= TOVA_M2_CARD_KARNO && cardId <= TOVA_M2_CARD_TOSKE) {
        snprintf(name, size, "%s_%s", hostModel, TOVAM2CardNameGet(cardId));
        return 0;
    }
    char unit[kContainerSize] = {};
    TOVACriticalSection saved{};
    ENTERCriticalSection(&saved);
    // hostFlag 0 leaves unit empty for a disk outside any expansion unit, which the next test
    // sends to the host's database.
    const int located = TOVADiskLocateHostGet2(path, unit, sizeof unit, 0);
    LEAVECriticalSection(&saved);
    if (located < 0) {
        HW_LOG(LOG_ERR, "Failed to get container name %s", path);
        return -1;
    }
    // Where TLIBCConfSupportTovadriveAbility answers non-zero, unit disks also use "<host
    // model>_host".
    if (unit[0] == '\0' || TLIBCConfSupportTovadriveAbility() != 0) {
        snprintf(name, size, "%s_host", hostModel);
        return 0;
    }
    // "<model>-<unit number>": the database is the unit model's.
    if (char *hyphen = strrchr(unit, '-'); hyphen != nullptr && strspn(hyphen + 1, "0123456789") == strlen(hyphen + 1))
        *hyphen = '\0';
    // The cut turns "Enclosure-2" into "Enclosure" but keeps "ab-2x" whole, since its tail is not
    // all digits. A name ending in a bare hyphen loses the hyphen.
    snprintf(name, size, "%s", unit);
    return 0;
}

}  // namespace

// Interval i applies from version i - 1 up to but not including version i, hence one more interval
// than versions. For versions ["7.0"] and intervals [A, B], 6.9 picks A and 7.0 picks B.
int TOVADiskCompatTimelineGet(json_object *timeline, const char *version, int *compatClass)
{
    if (timeline == nullptr || version == nullptr || compatClass == nullptr) {
        HW_LOG(LOG_ERR, "Invalid Input");
        return -1;
    }
    const size_t versionCount = ArrayLength(timeline, kVersions);
    const size_t intervalCount = ArrayLength(timeline, kIntervals);
    if (versionCount == 0 && intervalCount == 0)
        return -1;
    if (intervalCount != versionCount + 1) {
        HW_LOG(LOG_ERR, "length does not match: %s", JsonText(timeline));
        return -1;
    }
    float current = 0;
    // An unreadable version text counts as 0, which sits before any positive version and so picks
    // interval 0.
    if (!ReadVersion(version, &current))
        current = 0;
    json_object *versions = nullptr;
    json_object *intervals = nullptr;
    (void)TOVAJsonArrayMemberGet(timeline, kIntervals, &intervals);  // a missing member stays null, checked below
    (void)TOVAJsonArrayMemberGet(timeline, kVersions, &versions);  // a missing member stays null, checked below
    // Versions can be absent only when there is a single interval, which then applies to every
    // version.
    const size_t index = versions != nullptr ? IntervalIndex(versions, current) : 0;
    *compatClass = DISK_COMPAT_ERROR;
    // The answer stays 0 from here on even when the class cannot be read, so callers must look at
    // compatClass, not only the answer.
    json_object *interval = json_object_array_get_idx(intervals, index);
    json_object *text = nullptr;
    if (interval == nullptr)
        HW_LOG(LOG_ERR, "Failed to get array's index %d from %s", static_cast<int>(index), JsonText(intervals));
    else if (!json_object_object_get_ex(interval, kCompatibility, &text) || text == nullptr)
        HW_LOG(LOG_ERR, "Failed to get compatibility From Node %s", JsonText(interval));
    else
        *compatClass = ClassOfText(json_object_get_string(text));
    return 0;
}

int TOVADiskCompatibilityGet(const char *path, int build, int nano, int force)
{
    if (path == nullptr) {
        HW_LOG(LOG_ERR, "Invalid argument");
        return DISK_COMPAT_ERROR;
    }
    const int ownBrand = TOVADiskIsOwnBrand(path);
    if (force == 0 && TLIBCConfSupportDiskCompatibility() == 0)
        return DISK_COMPAT_NOT_CHECKED;
    // force skips only the machine's switch. ownBrand changes only a not-supported answer, into
    // DISK_COMPAT_NOT_SUPPORT_OWN, and only when TOVADiskIsOwnBrand gives exactly 1.
    const int compatClass = Rate(path, build, nano);
    return compatClass == DISK_COMPAT_NOT_SUPPORT && ownBrand == 1 ? DISK_COMPAT_NOT_SUPPORT_OWN : compatClass;
}

int TOVAHlxVersionGet(int *build, int *nano)
{
    if (build == nullptr || nano == nullptr) {
        HW_LOG(LOG_ERR, "Invalid input");
        return -1;
    }
    char base[kVersionNumberSize] = {};
    if (TLIBCFileGetKeyValue(kVersionFile, "base", base, sizeof base, 0) <= 1 || base[0] == '\0') {
        HW_LOG(LOG_ERR, "Failed to get HLX base number");
        return -1;
    }
    char nanoText[kVersionNumberSize] = {};
    if (TLIBCFileGetKeyValue(kVersionFile, "nano", nanoText, sizeof nanoText, 0) <= 1 || nanoText[0] == '\0') {
        HW_LOG(LOG_ERR, "Failed to get HLX nano number");
        return -1;
    }
    // A value that is not a number is logged and stored as 0 while the answer stays 0, so a
    // successful call can give build 0 or nano 0.
    if (sscanf(base, "%d", build) != 1) {
        HW_LOG(LOG_ERR, "Fail to get build number from %s", base);
        *build = 0;
    }
    if (sscanf(nanoText, "%d", nano) != 1) {
        HW_LOG(LOG_ERR, "Fail to get nano from %s", nanoText);
        *nano = 0;
    }
    return 0;
}

int TOVADiskCompatibilityGetCurrent(const char *path, int force)
{
    int build = 0;
    int nano = 0;
    if (TOVAHlxVersionGet(&build, &nano) != 0) {
        HW_LOG(LOG_ERR, "Fail to get hlx version from %s", kVersionFile);
        return DISK_COMPAT_ERROR;
    }
    return TOVADiskCompatibilityGet(path, build, nano, force);
}

int TOVADiskCompatDbPathGet(const char *path, char *buf, int size)
{
    char hostModel[kHostModelSize] = {};
    const int found = TLIBCFileGetKeyValue(TOVA_DISK_PORT_CONF, kHostModelKey, hostModel, sizeof hostModel, 0);
    if (found <= 1 || found > kHostModelSize) {
        HW_LOG(LOG_ERR, "Failed to get value of %s in %s", kHostModelKey, TOVA_DISK_PORT_CONF);
        return -1;
    }
    // Lower-cased and trimmed, so " AB1234 " becomes "ab1234" and an internal disk's database is
    // "/var/lib/disk-compatibility/ab1234_host_v7.db".
    if (TLIBCStrCaseLower(hostModel, 0, nullptr, 0) == nullptr || TLIBCStrTrimSpace(hostModel, nullptr) < 0) {
        HW_LOG(LOG_ERR, "Failed to lower case/trim model name %s", hostModel);
        return -1;
    }
    char name[kContainerSize] = {};
    if (ContainerName(path, hostModel, name, sizeof name) != 0)
        return -1;
    // The unit name is lower-cased too, so a unit "XY500-1" leads to "xy500_v7.db" in the same
    // directory.
    if (TLIBCStrCaseLower(name, 0, nullptr, 0) == nullptr) {
        HW_LOG(LOG_ERR, "Failed to lower case container name %s", name);
        return -1;
    }
    // A model or unit name is the machine's or a unit's own text, and only
    // names a file of the databases' directory.
    if (strchr(name, '/') != nullptr || strstr(name, "..") != nullptr) {
        HW_LOG(LOG_ERR, "Container name %s is not a database name", name);
        return -1;
    }
    if (buf == nullptr || size < 1)
        return -1;
    snprintf(buf, static_cast<size_t>(size), "%s%s_v7.db", TOVA_DISK_COMPAT_DB_DIR, name);
    return 0;
}

int TOVAJsonStringGet(json_object *object, const char *key, char *buf, int size)
{
    json_object *member = nullptr;
    if (object == nullptr || key == nullptr || buf == nullptr || size < 0 ||
        !json_object_object_get_ex(object, key, &member) || member == nullptr)
        return -1;
    // json_object_get_string gives the string form of any type, so a number member 5 yields "5";
    // size 0 writes nothing and still answers 0.
    snprintf(buf, static_cast<size_t>(size), "%s", json_object_get_string(member));
    return 0;
}

int TOVAJsonArrayMemberGet(json_object *object, const char *key, json_object **array)
{
    json_object *member = nullptr;
    // A member of any other type, including JSON null, fails and leaves *array untouched; a found
    // array is borrowed from object's tree.
    if (object == nullptr || key == nullptr || array == nullptr || !json_object_object_get_ex(object, key, &member) ||
        !json_object_is_type(member, json_type_array))
        return -1;
    *array = member;
    return 0;
}
