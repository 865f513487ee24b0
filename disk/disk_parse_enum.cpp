// Reads an action file: each "disk" element the XPath expression selects
// becomes an entry of the table.
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <syslog.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "disk/disk.h"
#include "disk/hardware_log.h"
#include "lib/shared_tmp.h"
#include "lib/tlibc.h"
#include "lib/unique.h"

static_assert(sizeof(TOVADiskActionEntry) == 296 && offsetof(TOVADiskActionEntry, firmware) == 32 &&
              offsetof(TOVADiskActionEntry, serial) == 64 && offsetof(TOVADiskActionEntry, action) == 96 &&
              offsetof(TOVADiskActionEntry, eunit) == 128 && offsetof(TOVADiskActionEntry, internal) == 160 &&
              offsetof(TOVADiskActionEntry, version) == 164 && offsetof(TOVADiskActionEntry, vendor) == 196 &&
              offsetof(TOVADiskActionEntry, adapterCard) == 228 && offsetof(TOVADiskActionEntry, code) == 260 &&
              offsetof(TOVADiskActionEntry, extraInfo) == 264);
static_assert(offsetof(TOVADiskActionTable, count) == 0 &&
              offsetof(TOVADiskActionTable, entries) == alignof(TOVADiskActionEntry *));
static_assert(offsetof(DISK_ACTION_LIST, code) == 0 &&
              offsetof(DISK_ACTION_LIST, next) == alignof(DISK_ACTION_LIST *) &&
              offsetof(DISK_ACTION_LIST, extraInfo) == offsetof(DISK_ACTION_LIST, next) + sizeof(void *));

namespace {

constexpr const char *kElement = "disk";
constexpr const char *kInternal = "internal";
// A table file is data: no entity of it is substituted, no DTD loaded and
// nothing fetched from the network, and libxml2 keeps its complaints to
// itself.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

struct DocFree {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
struct ContextFree {
    void operator()(xmlXPathContext *context) const { xmlXPathFreeContext(context); }
};
struct ObjectFree {
    void operator()(xmlXPathObject *object) const { xmlXPathFreeObject(object); }
};
using UniqueDoc = std::unique_ptr<xmlDoc, DocFree>;
using UniqueContext = std::unique_ptr<xmlXPathContext, ContextFree>;
using UniqueObject = std::unique_ptr<xmlXPathObject, ObjectFree>;

// The attributes that fill a field, by name.
struct Field {
    const char *name;
    size_t offset;
};
constexpr Field kFields[] = {
    {"model", offsetof(TOVADiskActionEntry, model)},
    {"firmware", offsetof(TOVADiskActionEntry, firmware)},
    {"serial", offsetof(TOVADiskActionEntry, serial)},
    {"eunit", offsetof(TOVADiskActionEntry, eunit)},
    {"version", offsetof(TOVADiskActionEntry, version)},
    {"vendor", offsetof(TOVADiskActionEntry, vendor)},
    {"adaptercard", offsetof(TOVADiskActionEntry, adapterCard)},
    {"extra_info", offsetof(TOVADiskActionEntry, extraInfo)},
};

// The file parsed, when it is a regular file: nothing else at the name is
// opened, a link is not followed and a FIFO never waited on.
UniqueDoc ParseFile(const char *file)
{
    const UniqueFd fd = TLIBISharedTmpOpenRegular(file);
    if (!fd)
        return nullptr;
    return UniqueDoc(xmlReadFd(fd.get(), file, nullptr, kParseOptions));
}

// The text of a node list's text and CDATA nodes; an entity reference
// stands for nothing, so that no declaration can grow or import a value.
std::string Text(const xmlNode *children)
{
    std::string text;
    for (const xmlNode *node = children; node != nullptr; node = node->next) {
        if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content != nullptr)
            text += reinterpret_cast<const char *>(node->content);
    }
    return text;
}

// The attribute's value cut to the field and trimmed.
void FillField(char *field, const xmlAttr *attribute)
{
    const std::string value = Text(attribute->children);
    const size_t length = std::min(value.size(), static_cast<size_t>(TOVA_DISK_ACTION_FIELD_SIZE - 1));
    memcpy(field, value.data(), length);
    field[length] = '\0';
    (void)TLIBCStrTrimSpace(field, nullptr);  // fails only for no field
}

// The element as an entry; false when it is no "disk" element or its text
// is no keyword.
bool ReadEntry(const xmlNode *node, TOVADiskActionEntry *entry)
{
    if (node->type != XML_ELEMENT_NODE || strcmp(reinterpret_cast<const char *>(node->name), kElement) != 0)
        return false;
    const std::string text = Text(node->children);
    if (text.empty() || TOVADiskParseAction(text.c_str(), &entry->code, entry->action, sizeof entry->action) != 0)
        return false;
    for (const xmlAttr *attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
        const char *name = reinterpret_cast<const char *>(attribute->name);
        if (strcmp(name, kInternal) == 0) {
            entry->internal = 1;
            continue;
        }
        for (const Field &field : kFields) {
            if (strcmp(name, field.name) == 0)
                FillField(reinterpret_cast<char *>(entry) + field.offset, attribute);
        }
    }
    return true;
}

// Room for more entries at the end of the table, zeroed; false when there is
// none (the table as it was).
bool Grow(TOVADiskActionTable *table, int more, const char *file)
{
    if (table->entries == nullptr) {
        table->count = 0;
        table->entries =
            static_cast<TOVADiskActionEntry *>(calloc(static_cast<size_t>(more), sizeof(TOVADiskActionEntry)));
        if (table->entries == nullptr) {
            HW_LOG(LOG_ERR, "malloc error size [%zd]",
                   static_cast<ssize_t>(static_cast<size_t>(more) * sizeof(TOVADiskActionEntry)));
            return false;
        }
        return true;
    }
    const size_t total = static_cast<size_t>(table->count) + static_cast<size_t>(more);
    void *grown = realloc(table->entries, total * sizeof(TOVADiskActionEntry));
    if (grown == nullptr) {
        HW_LOG(LOG_ERR, "Failed to realloc size [%zd], ignore this file %s",
               static_cast<ssize_t>(total * sizeof(TOVADiskActionEntry)), file);
        return false;
    }
    table->entries = static_cast<TOVADiskActionEntry *>(grown);
    memset(table->entries + table->count, 0, static_cast<size_t>(more) * sizeof(TOVADiskActionEntry));
    return true;
}

// The failure of a main file: the table's array goes.
int Failed(TOVADiskActionTable *table)
{
    (void)TOVADiskParseEnumFree(table);  // fails only for no table
    return -1;
}

}  // namespace

int TOVADiskParseEnum(const char *file, TOVADiskActionTable *table, const char *xpath, int optional)
{
    if (table == nullptr)
        return -1;
    if (file == nullptr || xpath == nullptr)
        return Failed(table);
    const UniqueDoc doc = ParseFile(file);
    if (!doc) {
        if (optional != 0)
            return 0;
        HW_LOG(LOG_ERR, "Error: unable to parse file [%s]", file);
        return Failed(table);
    }
    const UniqueContext context(xmlXPathNewContext(doc.get()));
    if (!context) {
        HW_LOG(LOG_ERR, "Error: unable to create new XPath context");
        return Failed(table);
    }
    const UniqueObject result(xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(xpath), context.get()));
    if (!result) {
        HW_LOG(LOG_ERR, "Error: unable to evaluate xpath expression %s", xpath);
        return Failed(table);
    }
    const xmlNodeSet *nodes = result->nodesetval;
    const int selected = nodes != nullptr ? nodes->nodeNr : 0;
    if (selected <= 0) {
        if (optional != 0)
            return 0;
        HW_LOG(LOG_ERR, "Error: [%s] result nodes is %d", xpath, 0);
        return Failed(table);
    }
    if (!Grow(table, selected, file))
        return optional != 0 && table->entries != nullptr ? 0 : Failed(table);
    for (int i = 0; i < selected; ++i) {
        if (ReadEntry(nodes->nodeTab[i], &table->entries[table->count]))
            ++table->count;
    }
    return 0;
}
