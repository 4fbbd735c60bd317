// Configuration variables: named, typed, range-checked settings bound to
// storage that their creator owns. One registry of 256 buckets per engine.
#include "engine/core/cfgvar.h"
#include "engine/core/registry.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Settings live in a per-engine hash table of singly linked records, and each record points at
// storage its creator keeps. Creation builds the table on first use and links a record. Setting
// and parsing look the record up by name, check the value against its limits and only then write
// through to the storage. Listing hands out pointers to the live records, so deleting a variable
// leaves earlier lists stale. The hash picks a bucket with no bounds check, so it must stay below
// this count.
constexpr int kBuckets = 256;

bool valid_name(const char *name)
{
    if (!name || !*name)
        return false;
    // Bytes are read as unsigned, so those above 127 fall outside the ranges below whatever the
    // sign of char. A digit may come first.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
        unsigned c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Room a text takes behind the record: NUL included, rounded up to 16 bytes.
size_t text_room(const char *s)
{
    if (!s || !*s)
        return 0;
    // Adding 16 before masking leaves room for the NUL: 15 characters give 31, masked to 16, while
    // 16 characters give 32.
    return (std::strlen(s) + 16) & ~size_t(15);
}

// Copies s to the cursor and advances it by the same room the allocation size counted, so the two
// must stay in step. Null and empty texts take no room and become a null pointer.
char *place_text(char *&cursor, const char *s)
{
    if (!s || !*s)
        return nullptr;
    char *dst = cursor;
    std::strcpy(dst, s);
    cursor += text_room(s);
    return dst;
}

// atoi-style reading, kept wide so that a text beyond the int32 range fails
// the limit checks instead of wrapping or saturating into range.
long long read_int(const char *text) { return std::strtoll(text, nullptr, 10); }

int store_int(ConfigurationVariable *v, long long x)
{
    if (x < v->limits.i.minimum)
        return QUAREL_CFG_TOO_LOW;
    if (x > v->limits.i.maximum)
        return QUAREL_CFG_TOO_HIGH;
    // A power of two has a single bit set: 8 & 7 is 0 and passes, 6 & 5 is 4 and fails. The sign
    // test comes first because 0 would also give 0.
    if ((v->flags & cfgPowerOfTwo) && (x <= 0 || (x & (x - 1)) != 0))
        return QUAREL_CFG_NOT_POWER_OF_TWO;
    *static_cast<int32_t *>(v->data) = static_cast<int32_t>(x);
    return 0;
}

// Matches whole words only, in the spellings listed, so "yEs" or "1 " is refused. On failure *out
// is left unwritten.
int parse_bool(const char *text, int *out)
{
    static const char *const falseWords[] = {"0", "no", "No", "NO", "off", "Off", "OFF",
                                             "false", "False", "FALSE"};
    static const char *const trueWords[] = {"1", "yes", "Yes", "YES", "on", "On", "ON",
                                            "true", "True", "TRUE"};
    for (const char *w : falseWords)
        if (std::strcmp(text, w) == 0) {
            *out = 0;
            return 0;
        }
    for (const char *w : trueWords)
        if (std::strcmp(text, w) == 0) {
            *out = 1;
            return 0;
        }
    return QUAREL_CFG_INVALID_BOOLEAN;
}

// The checks and the store shared by setting and parsing.
int store_value(ConfigurationVariable *v, const void *value)
{
    switch (v->type) {
    case QUAREL_CFG_INTEGER: {
        // The value is copied out bytewise, so the caller's pointer needs no particular alignment.
        // It must point at the variable's own type, as nothing here can check that.
        int32_t x;
        std::memcpy(&x, value, sizeof x);
        return store_int(v, x);
    }
    case QUAREL_CFG_BOOLEAN: {
        int32_t x;
        std::memcpy(&x, value, sizeof x);
        if (x != 0 && x != 1)
            return QUAREL_CFG_INVALID_BOOLEAN;
        *static_cast<int32_t *>(v->data) = x;
        return 0;
    }
    case QUAREL_CFG_FLOAT:
    case QUAREL_CFG_MYFLT: {
        float x;
        std::memcpy(&x, value, sizeof x);
        if (x < v->limits.f.minimum)
            return QUAREL_CFG_TOO_LOW;
        if (x > v->limits.f.maximum)
            return QUAREL_CFG_TOO_HIGH;
        *static_cast<float *>(v->data) = x;
        return 0;
    }
    case QUAREL_CFG_DOUBLE: {
        double x;
        std::memcpy(&x, value, sizeof x);
        if (x < v->limits.d.minimum)
            return QUAREL_CFG_TOO_LOW;
        if (x > v->limits.d.maximum)
            return QUAREL_CFG_TOO_HIGH;
        *static_cast<double *>(v->data) = x;
        return 0;
    }
    case QUAREL_CFG_STRING: {
        const char *s = static_cast<const char *>(value);
        size_t len = std::strlen(s);
        if (len >= static_cast<size_t>(v->limits.s.maxLength - 1))
            return QUAREL_CFG_STRING_LENGTH;
        // The length is known by now, and the extra byte carries the NUL across.
        std::memcpy(v->data, s, len + 1);
        return 0;
    }
    default:
        return QUAREL_CFG_INVALID_TYPE;
    }
}

}  // namespace

extern "C" {

// Names compare case-sensitively. The result is the registry's own record, valid until the
// variable is deleted. A null engine, a null or empty name and a missing table all give null.
QL_API ConfigurationVariable *quarelQueryConfigurationVariable(QUAREL *q, const char *name)
{
    if (!q || !name || !*name || !q->cfgVarTable)
        return nullptr;
    for (ConfigurationVariable *v = q->cfgVarTable[name_hash_8(name)]; v; v = v->next)
        if (std::strcmp(v->name, name) == 0)
            return v;
    return nullptr;
}

QL_API int quarelCreateConfigurationVariable(QUAREL *q, const char *name, void *storage, int type,
                                             int flags, const void *minimum, const void *maximum,
                                             const char *shortDescription,
                                             const char *longDescription)
{
    if (!q)
        return QUAREL_CFG_NULL_POINTER;
    // A name already taken reports the same code as a malformed one. The lookup copes with a null
    // name, so the full name check can wait.
    if (quarelQueryConfigurationVariable(q, name))
        return QUAREL_CFG_INVALID_NAME;
    // The table appears with the first creation and stays even if a later check refuses the
    // variable.
    if (!q->cfgVarTable) {
        q->cfgVarTable = static_cast<ConfigurationVariable **>(
            std::calloc(kBuckets, sizeof(ConfigurationVariable *)));
        if (!q->cfgVarTable)
            return QUAREL_CFG_MEMORY;
    }
    if (!storage)
        return QUAREL_CFG_NULL_POINTER;
    if (!valid_name(name))
        return QUAREL_CFG_INVALID_NAME;
    if (type < QUAREL_CFG_INTEGER || type > QUAREL_CFG_STRING)
        return QUAREL_CFG_INVALID_TYPE;
    if (flags != 0 && flags != cfgPowerOfTwo)
        return QUAREL_CFG_INVALID_FLAG;

    // Record and texts share one block, so a single free releases them all.
    size_t size = sizeof(ConfigurationVariable) + text_room(name) + text_room(shortDescription) +
                  text_room(longDescription);
    auto *v = static_cast<ConfigurationVariable *>(std::calloc(1, size));
    if (!v)
        return QUAREL_CFG_MEMORY;
    char *cursor = reinterpret_cast<char *>(v + 1);
    v->name = place_text(cursor, name);
    v->shortDescription = place_text(cursor, shortDescription);
    v->longDescription = place_text(cursor, longDescription);
    // Only the address is kept: the storage must outlive the variable, and its present content is
    // neither checked nor changed here.
    v->data = storage;
    v->type = type;
    v->flags = flags;

    switch (type) {
    case QUAREL_CFG_INTEGER:
        // The default range is symmetric, so -2147483648 is accepted only if the caller passes a
        // lower minimum.
        v->limits.i.minimum = -2147483647;
        v->limits.i.maximum = 2147483647;
        if (minimum)
            std::memcpy(&v->limits.i.minimum, minimum, sizeof(int32_t));
        if (maximum)
            std::memcpy(&v->limits.i.maximum, maximum, sizeof(int32_t));
        break;
    case QUAREL_CFG_BOOLEAN:
        // The power-of-two flag has meaning for integers alone; the other types accept it and drop
        // it.
        v->flags = 0;
        break;
    case QUAREL_CFG_FLOAT:
    case QUAREL_CFG_MYFLT:
        v->flags = 0;
        v->limits.f.minimum = -1.0e30f;
        v->limits.f.maximum = 1.0e30f;
        if (minimum)
            std::memcpy(&v->limits.f.minimum, minimum, sizeof(float));
        if (maximum)
            std::memcpy(&v->limits.f.maximum, maximum, sizeof(float));
        break;
    case QUAREL_CFG_DOUBLE:
        v->flags = 0;
        v->limits.d.minimum = -1.0e30;
        v->limits.d.maximum = 1.0e30;
        if (minimum)
            std::memcpy(&v->limits.d.minimum, minimum, sizeof(double));
        if (maximum)
            std::memcpy(&v->limits.d.maximum, maximum, sizeof(double));
        break;
    case QUAREL_CFG_STRING: {
        v->flags = 0;
        int32_t len = 256;
        if (maximum)
            std::memcpy(&len, maximum, sizeof len);
        // Every string variable holds at least 7 characters: callers size
        // their storage by this rule, not by the maximum they pass.
        v->limits.s.maxLength = std::clamp<int32_t>(len, 8, 16384);
        break;
    }
    }

    // Linking comes last, after every step that can fail, so a refused variable never shows up in
    // a lookup.
    ConfigurationVariable **bucket = &q->cfgVarTable[name_hash_8(name)];
    v->next = *bucket;
    *bucket = v;
    return 0;
}

QL_API int quarelSetConfigurationVariable(QUAREL *q, const char *name, const void *value)
{
    ConfigurationVariable *v = quarelQueryConfigurationVariable(q, name);
    if (!v)
        return QUAREL_CFG_INVALID_NAME;
    if (!value)
        return QUAREL_CFG_NULL_POINTER;
    return store_value(v, value);
}

// Converts the text to the variable's type, then goes through the same checks as a direct set.
// Numbers are read up to the first character that does not fit: "12abc" gives 12 and "abc" gives
// 0, which must still pass the limits.
QL_API int quarelParseConfigurationVariable(QUAREL *q, const char *name, const char *text)
{
    ConfigurationVariable *v = quarelQueryConfigurationVariable(q, name);
    if (!v)
        return QUAREL_CFG_INVALID_NAME;
    if (!text)
        return QUAREL_CFG_NULL_POINTER;
    switch (v->type) {
    case QUAREL_CFG_INTEGER:
        return store_int(v, read_int(text));
    case QUAREL_CFG_BOOLEAN: {
        int x;
        int r = parse_bool(text, &x);
        if (r != 0)
            return r;
        int32_t b = x;
        return store_value(v, &b);
    }
    case QUAREL_CFG_FLOAT:
    case QUAREL_CFG_MYFLT: {
        float x = static_cast<float>(std::strtod(text, nullptr));
        return store_value(v, &x);
    }
    case QUAREL_CFG_DOUBLE: {
        double x = std::strtod(text, nullptr);
        return store_value(v, &x);
    }
    case QUAREL_CFG_STRING:
        return store_value(v, text);
    default:
        return QUAREL_CFG_INVALID_TYPE;
    }
}

// Returns a null-terminated array sorted by name, to be released with quarelDeleteCfgVarList.
// Without variables, or without an engine, it holds just the terminator; null means the allocation
// failed.
QL_API ConfigurationVariable **quarelListConfigurationVariables(QUAREL *q)
{
    size_t n = 0;
    if (q && q->cfgVarTable)
        for (int i = 0; i < kBuckets; i++)
            for (ConfigurationVariable *v = q->cfgVarTable[i]; v; v = v->next)
                n++;
    auto **list =
        static_cast<ConfigurationVariable **>(std::malloc((n + 1) * sizeof(ConfigurationVariable *)));
    if (!list)
        return nullptr;
    size_t k = 0;
    // A nonzero count proves that both the engine and its table exist, so neither is tested again.
    if (n)
        for (int i = 0; i < kBuckets; i++)
            for (ConfigurationVariable *v = q->cfgVarTable[i]; v; v = v->next)
                list[k++] = v;
    list[n] = nullptr;
    // The terminator at list[n] stays outside the sorted range, since the comparison reads through
    // each pointer.
    std::sort(list, list + n, [](const ConfigurationVariable *a, const ConfigurationVariable *b) {
        return std::strcmp(a->name, b->name) < 0;
    });
    return list;
}

QL_API void quarelDeleteCfgVarList(ConfigurationVariable **list) { std::free(list); }

QL_API int quarelDeleteConfigurationVariable(QUAREL *q, const char *name)
{
    if (!q || !name || !*name || !q->cfgVarTable)
        return QUAREL_CFG_INVALID_NAME;
    // Walking the links rather than the records lets the first record of a bucket be removed like
    // any other.
    for (ConfigurationVariable **pp = &q->cfgVarTable[name_hash_8(name)]; *pp; pp = &(*pp)->next) {
        ConfigurationVariable *v = *pp;
        if (std::strcmp(v->name, name) == 0) {
            *pp = v->next;
            std::free(v);
            return 0;
        }
    }
    return QUAREL_CFG_INVALID_NAME;
}

int quarelDeleteAllConfigurationVariables(QUAREL *q)
{
    if (!q->cfgVarTable)
        return 0;
    for (int i = 0; i < kBuckets; i++) {
        ConfigurationVariable *v = q->cfgVarTable[i];
        while (v) {
            // The successor is read before the free, which takes the link with it.
            ConfigurationVariable *next = v->next;
            std::free(v);
            v = next;
        }
    }
    std::free(q->cfgVarTable);
    // With the pointer cleared, lookups find nothing and a later creation builds a new table.
    q->cfgVarTable = nullptr;
    return 0;
}

QL_API const char *quarelCfgErrorCodeToString(int code)
{
    static const char *const texts[] = {"(no error)",
                                        "invalid variable name",
                                        "invalid variable type",
                                        "invalid flags specified",
                                        "NULL pointer argument",
                                        "the specified value is too high",
                                        "the specified value is too low",
                                        "the specified value is not an integer power of two",
                                        "invalid boolean value; must be 0 or 1",
                                        "memory allocation failed",
                                        "string exceeds maximum allowed length"};
    if (code > 0 || code < -10)
        return "(unknown error)";
    // Codes run from 0 down to -10 and are negated into an index: -3 gives "invalid flags
    // specified". The order of the texts must follow the code values.
    return texts[-code];
}

}  // extern "C"
