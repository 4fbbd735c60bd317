// Records found by name in constant time, for the macro lists of the
// orchestra and score readers: a newer record hides an older one of the
// same name until it leaves, and the older one is found again then.
// Nodes and buckets come from the engine allocator, so a run that a fatal
// error abandons leaves nothing that reset does not free.
#pragma once

#include "quarel.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarel {

// FNV-1a, one character at a time, so that a reader that tries every
// prefix of a name hashes each character once.
inline constexpr uint32_t kNameHashStart = 2166136261u;
inline uint32_t name_hash_step(uint32_t h, unsigned char c) { return (h ^ c) * 16777619u; }
inline uint32_t name_hash(const char *s, size_t n)
{
    uint32_t h = kNameHashStart;
    for (size_t i = 0; i < n; i++)
        h = name_hash_step(h, static_cast<unsigned char>(s[i]));
    return h;
}

// `Record` has a `char *name` that stays the same while the record is
// held. A zero-filled table is an empty one, so the table may live in
// zero-filled engine memory.
template <class Record>
class NameTable {
public:
    // Makes `r` the newest record of its name.
    void insert(QUAREL *q, Record *r)
    {
        if (count_ >= capacity())
            grow(q);
        size_t n = std::strlen(r->name);
        auto *node = static_cast<Node *>(mmalloc(q, sizeof(Node)));
        node->record = r;
        node->hash = name_hash(r->name, n);
        node->length = n;
        Node **head = &buckets_[node->hash & mask_];
        node->next = *head;
        *head = node;
        count_++;
    }

    // Takes `r` out; false when the table does not hold it.
    bool erase(QUAREL *q, Record *r)
    {
        if (!buckets_)
            return false;
        size_t n = std::strlen(r->name);
        for (Node **link = &buckets_[name_hash(r->name, n) & mask_]; *link; link = &(*link)->next) {
            Node *node = *link;
            if (node->record == r) {
                *link = node->next;
                mfree(q, node);
                count_--;
                return true;
            }
        }
        return false;
    }

    // The newest record named by the n characters at `name`, whose
    // name_hash is `hash`; null when there is none.
    Record *find(const char *name, size_t n, uint32_t hash) const
    {
        if (!buckets_)
            return nullptr;
        for (const Node *node = buckets_[hash & mask_]; node; node = node->next)
            if (node->hash == hash && node->length == n && std::memcmp(node->record->name, name, n) == 0)
                return node->record;
        return nullptr;
    }
    Record *find(const char *name, size_t n) const { return find(name, n, name_hash(name, n)); }
    Record *find(const char *name) const { return find(name, std::strlen(name)); }

    size_t size() const { return count_; }

    void clear(QUAREL *q)
    {
        for (size_t i = 0; buckets_ && i <= mask_; i++)
            while (Node *node = buckets_[i]) {
                buckets_[i] = node->next;
                mfree(q, node);
            }
        mfree(q, buckets_);
        buckets_ = nullptr;
        mask_ = 0;
        count_ = 0;
    }

private:
    struct Node {
        Node *next;    // the next older node of the bucket
        Record *record;
        uint32_t hash;
        size_t length;
    };

    size_t capacity() const { return buckets_ ? mask_ + 1 : 0; }

    // Doubles the buckets. Nodes keep their order within a bucket, so
    // records of one name stay newest first.
    void grow(QUAREL *q)
    {
        size_t size = buckets_ ? 2 * (static_cast<size_t>(mask_) + 1) : 64;
        auto **fresh = static_cast<Node **>(mcalloc(q, sizeof(Node *) * size));
        auto **tails = static_cast<Node ***>(mmalloc(q, sizeof(Node **) * size));
        for (size_t i = 0; i < size; i++)
            tails[i] = &fresh[i];
        for (size_t i = 0; buckets_ && i <= mask_; i++)
            for (Node *node = buckets_[i]; node;) {
                Node *next = node->next;
                size_t b = node->hash & (size - 1);
                node->next = nullptr;
                *tails[b] = node;
                tails[b] = &node->next;
                node = next;
            }
        mfree(q, tails);
        mfree(q, buckets_);
        buckets_ = fresh;
        mask_ = static_cast<uint32_t>(size - 1);
    }

    Node **buckets_;
    uint32_t mask_;
    size_t count_;
};

}  // namespace quarel
