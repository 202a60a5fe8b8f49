#pragma once

#include <Durolith/DurolithExport.h>
#include <Durolith/MapHelper.h>

namespace Durolith {

// A position in a database, moving in ascending byte order of the keys
// (memcmp order; a key that is a prefix of another comes first). It reads the
// records in batches, each batch in a short read transaction of its own, so
// an iterator never holds the database: records put or erased meanwhile
// after the current key are seen or missed as the next batch finds them.
// One iterator is used by one thread at a time; different iterators may be
// used on different threads. The MapHelper it was made from must outlive it.
class DUROLITH_API IteratorHelper {
public:
    // Positioned on the first record; raises NotFoundException on an empty
    // map. Iterators only ever read.
    static IteratorHelper* create(const MapHelper& map);

    // Positioned on the record of `key`, or null when there is none. Moving
    // on yields the records after `key`.
    static IteratorHelper* find(const MapHelper& map, const Key& key);

    virtual ~IteratorHelper();

    // An independent iterator at the same position.
    virtual IteratorHelper* clone() const = 0;
    // The current record's key and value; both always present.
    virtual void get(const Key*& key, const Value*& value) const = 0;
    // The current key.
    virtual const Key* get() const = 0;
    // Moves to the next record; false after the last one, after which the
    // iterator must not be used except to be deleted.
    virtual bool next() = 0;

protected:
    IteratorHelper() = default;
    IteratorHelper(const IteratorHelper&) = default;
    IteratorHelper& operator=(const IteratorHelper&) = delete;
};

}  // namespace Durolith
