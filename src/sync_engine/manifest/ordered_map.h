#pragma once

#include <QHash>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace ondrel {

namespace detail {
inline quint64 nextMapVersion() {
    static std::atomic<quint64> counter{0};
    return ++counter;
}

// A growing array held in chunks of a fixed size: growing never moves what it holds (one
// array that doubles copies itself each time, and holds up to twice what it needs), and an
// element is found with a shift and a mask. The first chunk grows as a small array does, so
// that a small array stays small.
//
// Copies share their chunks: a copy costs a pointer per chunk, and a chunk is copied only
// when one side writes to it while the other still holds it (mutableAt(), push_back()). A
// copy may be read on another thread while this one goes on changing.
template <typename T> class ChunkedArray {
public:
    static constexpr size_t chunkBits = 10;
    static constexpr size_t chunkSize = size_t(1) << chunkBits;

    size_t size() const { return _size; }
    const T& operator[](size_t i) const { return (*_chunks[i >> chunkBits])[i & (chunkSize - 1)]; }
    T& mutableAt(size_t i) { return own(i >> chunkBits)[i & (chunkSize - 1)]; }

    void push_back(T value) {
        if (_chunks.empty() || _chunks.back()->size() == chunkSize) {
            auto chunk = std::make_shared<std::vector<T>>();
            if (!_chunks.empty())
                chunk->reserve(chunkSize);
            _chunks.push_back(std::move(chunk));
        }
        own(_chunks.size() - 1).push_back(std::move(value));
        ++_size;
    }
    void clear() {
        _chunks.clear();
        _size = 0;
    }
    void reserve(size_t n) {
        _chunks.reserve((n + chunkSize - 1) / chunkSize);
        if (_chunks.empty() && n > 0) {
            _chunks.push_back(std::make_shared<std::vector<T>>());
            _chunks.back()->reserve(std::min(n, chunkSize));
        }
    }

private:
    // The chunk, this array's own: copied first when a copy of the array still holds it.
    std::vector<T>& own(size_t c) {
        std::shared_ptr<std::vector<T>>& chunk = _chunks[c];
        if (chunk.use_count() > 1) {
            auto copy = std::make_shared<std::vector<T>>();
            copy->reserve(c == 0 ? chunk->capacity() : chunkSize);
            copy->assign(chunk->cbegin(), chunk->cend());
            chunk = std::move(copy);
        } else {
            // The last other holder may have let go on another thread: what it did with the
            // chunk happens before what is done with it here.
            std::atomic_thread_fence(std::memory_order_acquire);
        }
        return *chunk;
    }

    std::vector<std::shared_ptr<std::vector<T>>> _chunks;
    size_t _size = 0;
};
} // namespace detail

// A map that remembers the order in which keys were first inserted. Lookup is one hash
// probe; replacing the value of a key, or renaming a key, keeps its place; removal
// leaves a hole that is squeezed out once holes outnumber the live entries, so a run of
// removals stays linear overall.
//
// Removing while iterating is allowed only through a list of keys taken beforehand
// (keys()): a removal may compact the storage under a live iterator.
//
// Keys starting with a prefix (the records below a folder) are found through a sorted index
// of the keys, made at the first such question and kept up to date from then on.
//
// Every change gives the map a new version, unique in the process, so that an unchanged map
// (or a copy of it) can be told from a changed one without comparing the content. Values are
// changed through insert() only. A copy shares the entries with the map it was made from until
// one of them changes some (copied then a thousand at a time; see items()).
template <typename K, typename V> class OrderedMap {
public:
    struct Item {
        K key;
        V value;
        bool live = true;
    };

    using Items = detail::ChunkedArray<Item>;

    class const_iterator {
    public:
        const_iterator(const Items* items, size_t i) : _items(items), _i(i) { skip(); }
        const Item& operator*() const { return (*_items)[_i]; }
        const Item* operator->() const { return &(*_items)[_i]; }
        const_iterator& operator++() {
            ++_i;
            skip();
            return *this;
        }
        bool operator==(const const_iterator& o) const { return _i == o._i; }
        bool operator!=(const const_iterator& o) const { return _i != o._i; }

    private:
        void skip() {
            while (_i < _items->size() && !(*_items)[_i].live)
                ++_i;
        }
        const Items* _items;
        size_t _i;
    };

    qsizetype size() const { return _index.size(); }
    bool isEmpty() const { return _index.isEmpty(); }
    bool contains(const K& key) const { return _index.contains(key); }

    const V* find(const K& key) const {
        const auto it = _index.constFind(key);
        return it == _index.cend() ? nullptr : &_items[size_t(*it)].value;
    }

    quint64 version() const { return _version; }

    // Sets the value of `key`: in place when the key exists, at the end otherwise.
    void insert(const K& key, V value) {
        _version = detail::nextMapVersion();
        const auto it = _index.constFind(key);
        if (it != _index.cend()) {
            _items.mutableAt(size_t(*it)).value = std::move(value);
            return;
        }
        _index.insert(key, qsizetype(_items.size()));
        _items.push_back(Item{key, std::move(value), true});
        if (_sorted)
            _sorted->insert(key);
    }

    bool remove(const K& key) {
        const auto it = _index.constFind(key);
        if (it == _index.cend())
            return false;
        _version = detail::nextMapVersion();
        Item& item = _items.mutableAt(size_t(*it));
        item.live = false;
        item.value = V();
        _index.erase(it);
        if (_sorted)
            _sorted->erase(key);
        ++_holes;
        if (_holes > 64 && _holes > qsizetype(_items.size()) / 2)
            compact();
        return true;
    }

    // Gives the entry of `from` the key `to`, keeping its place and value. An entry
    // already under `to` is removed first. Returns false when `from` is absent.
    bool rename(const K& from, const K& to) {
        if (from == to)
            return contains(from);
        const auto it = _index.constFind(from);
        if (it == _index.cend())
            return false;
        _version = detail::nextMapVersion();
        const qsizetype at = *it;
        _index.erase(it);
        if (_index.contains(to)) {
            const qsizetype other = _index.value(to);
            Item& replaced = _items.mutableAt(size_t(other));
            replaced.live = false;
            replaced.value = V();
            _index.remove(to);
            ++_holes;
        }
        _items.mutableAt(size_t(at)).key = to;
        _index.insert(to, at);
        if (_sorted) {
            _sorted->erase(from);
            _sorted->insert(to);
        }
        return true;
    }

    void clear() {
        _version = detail::nextMapVersion();
        _items.clear();
        _index.clear();
        _sorted.reset();
        _holes = 0;
    }

    void reserve(qsizetype n) {
        _items.reserve(size_t(n));
        _index.reserve(n);
    }

    // The keys that start with `prefix`, in key order.
    std::vector<K> keysWithPrefix(const K& prefix) const {
        if (!_sorted) {
            _sorted.emplace();
            for (const Item& item : *this)
                _sorted->insert(item.key);
        }
        std::vector<K> out;
        for (auto it = _sorted->lower_bound(prefix); it != _sorted->end() && it->startsWith(prefix);
             ++it)
            out.push_back(*it);
        return out;
    }

    // Every key, as the map holds it: a copy costs nothing until one side changes, and may be
    // read on another thread (to store equal keys elsewhere as the map's own strings).
    QHash<K, qsizetype> keyIndex() const { return _index; }

    // The places keyIndex() gives run below places(); the value at a place, or nullptr where
    // an entry was removed.
    size_t places() const { return _items.size(); }
    const V* atPlace(size_t place) const {
        const Item& item = _items[place];
        return item.live ? &item.value : nullptr;
    }

    // The entries as they stand, holes included (Item::live): a copy that costs next to
    // nothing and stays as it is while this map changes, to be read on another thread.
    Items items() const { return _items; }

    std::vector<K> keys() const {
        std::vector<K> out;
        out.reserve(size_t(size()));
        for (const Item& item : *this)
            out.push_back(item.key);
        return out;
    }

    const_iterator begin() const { return const_iterator(&_items, 0); }
    const_iterator end() const { return const_iterator(&_items, _items.size()); }

    bool operator==(const OrderedMap& other) const {
        if (size() != other.size())
            return false;
        auto a = begin();
        auto b = other.begin();
        for (; a != end(); ++a, ++b) {
            if (!(a->key == b->key) || !(a->value == b->value))
                return false;
        }
        return true;
    }

private:
    void compact() {
        Items kept;
        kept.reserve(size_t(_index.size()));
        for (size_t i = 0; i < _items.size(); ++i) {
            const Item& item = _items[i]; // copied: a copy of the map may still hold it
            if (item.live) {
                _index[item.key] = qsizetype(kept.size());
                kept.push_back(item);
            }
        }
        _items = std::move(kept);
        _holes = 0;
    }

    Items _items;
    QHash<K, qsizetype> _index;
    mutable std::optional<std::set<K>> _sorted;
    qsizetype _holes = 0;
    quint64 _version = detail::nextMapVersion();
};

} // namespace ondrel
