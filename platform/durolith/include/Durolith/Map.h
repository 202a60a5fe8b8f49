#pragma once

#include <Durolith/Connection.h>
#include <Durolith/Exception.h>
#include <Durolith/IteratorHelper.h>
#include <Durolith/MapHelper.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Durolith {

// A persistent map from K to V in one database of an environment. Keys and
// values are stored as the bytes that the codecs make of them:
//   static void KeyCodec::write(const K&, Durolith::Key&, const Zul::CommunicatorPtr&);
//   static void KeyCodec::read(K&, const Durolith::Key&, const Zul::CommunicatorPtr&);
// and the same for ValueCodec with V and Durolith::Value. Records are ordered
// by the bytes of their keys, not by K's own order.
//
// The map owns its MapHelper and deletes it before it releases its
// connection. One map is used by one thread at a time (its owner serialises
// its use); different maps over the same database may be used at once from
// different threads. Iterators must not outlive their map.
template <typename K, typename V, typename KeyCodec, typename ValueCodec>
class Map {
public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<const K, V>;
    using size_type = std::size_t;

    // A forward iterator over the records. Dereferencing decodes the current
    // record (once per position). Two iterators are equal when both are at
    // the end or both are on records with byte-equal keys.
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Map::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        iterator() = default;
        iterator(const iterator& other)
            : helper_(other.helper_ ? other.helper_->clone() : nullptr),
              communicator_(other.communicator_),
              current_(other.current_) {}
        iterator(iterator&&) noexcept = default;
        iterator& operator=(const iterator& other) {
            if (this != &other) {
                helper_.reset(other.helper_ ? other.helper_->clone() : nullptr);
                communicator_ = other.communicator_;
                current_.reset();
                if (other.current_) current_.emplace(*other.current_);
            }
            return *this;
        }
        iterator& operator=(iterator&& other) noexcept {
            helper_ = std::move(other.helper_);
            communicator_ = std::move(other.communicator_);
            current_.reset();
            if (other.current_) current_.emplace(std::move(*other.current_));
            other.current_.reset();
            return *this;
        }
        ~iterator() = default;

        // REQUIRES: not at the end (raises DatabaseException otherwise).
        // Raises whatever the codecs raise for bytes that do not decode.
        reference operator*() const {
            if (!current_) {
                if (!helper_) {
                    throw DatabaseException(__FILE__, __LINE__, "dereferencing a persistent map iterator at the end");
                }
                const Key* key = nullptr;
                const Value* value = nullptr;
                helper_->get(key, value);
                K k{};
                V v{};
                KeyCodec::read(k, *key, communicator_);
                ValueCodec::read(v, *value, communicator_);
                current_.emplace(std::move(k), std::move(v));
            }
            return *current_;
        }
        pointer operator->() const { return &**this; }

        // The key of the current record, decoded without its value: it names
        // a record whose value does not decode. REQUIRES: not at the end.
        K key() const {
            if (current_) return current_->first;
            if (!helper_) {
                throw DatabaseException(__FILE__, __LINE__, "reading the key of a persistent map iterator at the end");
            }
            K k{};
            KeyCodec::read(k, *helper_->get(), communicator_);
            return k;
        }

        // REQUIRES: not at the end.
        iterator& operator++() {
            if (!helper_) {
                throw DatabaseException(__FILE__, __LINE__, "advancing a persistent map iterator past the end");
            }
            current_.reset();
            if (!helper_->next()) helper_.reset();
            return *this;
        }
        iterator operator++(int) {
            iterator previous(*this);
            ++*this;
            return previous;
        }

        friend bool operator==(const iterator& a, const iterator& b) {
            if (!a.helper_ || !b.helper_) return !a.helper_ && !b.helper_;
            return *a.helper_->get() == *b.helper_->get();
        }

    private:
        friend class Map;
        iterator(IteratorHelper* helper, Zul::CommunicatorPtr communicator)
            : helper_(helper), communicator_(std::move(communicator)) {}

        std::unique_ptr<IteratorHelper> helper_;  // null at the end
        Zul::CommunicatorPtr communicator_;
        mutable std::optional<value_type> current_;
    };
    using const_iterator = iterator;

    // Opens database `dbName` of `connection`'s environment, making it when
    // missing if `createDb` is true (DatabaseException otherwise).
    Map(const ConnectionPtr& connection, const std::string& dbName, bool createDb = true)
        : connection_(connection),
          communicator_(connection->getCommunicator()),
          helper_(MapHelper::create(connection, dbName, createDb)) {}

    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;
    Map(Map&&) noexcept = default;
    // Members end in reverse order: the helper goes before the connection.
    ~Map() = default;

    iterator begin() const {
        try {
            return iterator(IteratorHelper::create(*helper_), communicator_);
        } catch (const NotFoundException&) {
            return end();
        }
    }
    iterator end() const { return iterator(); }

    // The position of `key`'s record, or end().
    iterator find(const K& key) const {
        Key bytes;
        KeyCodec::write(key, bytes, communicator_);
        IteratorHelper* helper = IteratorHelper::find(*helper_, bytes);
        return helper ? iterator(helper, communicator_) : end();
    }

    // Inserts the record or replaces the one of the same key; durable when it
    // returns. The key is encoded before the value.
    void put(const value_type& record) {
        Key key;
        KeyCodec::write(record.first, key, communicator_);
        Value value;
        ValueCodec::write(record.second, value, communicator_);
        helper_->put(key, value);
    }

    // Stores the records of `puts` and then removes those of `erases`, in
    // one transaction: durable, all of them, when it returns; none of them
    // when it raises. Many records cost about as much as one put.
    void write(const std::vector<std::pair<K, V>>& puts, const std::vector<K>& erases) {
        std::vector<std::pair<Key, Value>> encoded(puts.size());
        for (std::size_t i = 0; i < puts.size(); ++i) {
            KeyCodec::write(puts[i].first, encoded[i].first, communicator_);
            ValueCodec::write(puts[i].second, encoded[i].second, communicator_);
        }
        std::vector<Key> erased(erases.size());
        for (std::size_t i = 0; i < erases.size(); ++i) KeyCodec::write(erases[i], erased[i], communicator_);
        helper_->write(encoded, erased);
    }

    // Removes the record of `key`; returns how many went (0 or 1).
    size_type erase(const K& key) {
        Key bytes;
        KeyCodec::write(key, bytes, communicator_);
        return helper_->erase(bytes);
    }

    size_type size() const { return helper_->size(); }
    bool empty() const { return size() == 0; }

    const ConnectionPtr& getConnection() const { return connection_; }
    const Zul::CommunicatorPtr& getCommunicator() const { return communicator_; }

private:
    // Declared in this order so that helper_ is destroyed first.
    ConnectionPtr connection_;
    Zul::CommunicatorPtr communicator_;
    std::unique_ptr<MapHelper> helper_;
};

}  // namespace Durolith
